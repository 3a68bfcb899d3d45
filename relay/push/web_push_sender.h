// Sends a daemon's accepted push to its phones' Web Push subscriptions: each message encrypted
// for its subscription, authorised with the relay's VAPID key, and posted only to the public push
// services (and the hosts the operator adds). Deliveries run on their own small set of workers, so
// that the daemon's request is answered at once; one log line per push counts the outcomes, by
// push service host only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "daemon/platform/net/http_client.h"
#include "relay/metrics/metrics.h"
#include "relay/push/gone_subscriptions.h"
#include "relay/push/vapid.h"

struct sockaddr;

namespace ostrel::relay {

// A device token "webpush:" + base64url(JSON {"endpoint","p256dh","auth"}) names a Web Push
// subscription; any other token is not one.
constexpr std::string_view kWebPushTokenPrefix = "webpush:";
bool isWebPushToken(std::string_view token);

struct WebPushSubscription {
    std::string endpoint;
    Bytes p256dh;  // 65 bytes, an uncompressed P-256 point
    Bytes auth;    // 16 bytes
};
// Nothing when the token is not a well-formed subscription.
std::optional<WebPushSubscription> parseWebPushToken(std::string_view token);

// Which endpoints may be posted to: https on the public push services, and the hosts (HOST or
// HOST:PORT) the operator allows; plain http only for an allowed host that names loopback. An
// endpoint is printable ASCII without spaces; libcurl gets the URL rebuilt from its parts.
// Connections go only to public addresses, or to an internal one (loopback, private, link-local)
// that an entry names as its literal address.
class PushAllowList {
  public:
    // Entries "HOST" or "HOST:PORT" ("[V6]:PORT"), comma-separated; an error names a bad one.
    Status add(std::string_view entries);

    struct Target {
        std::string url;   // scheme://host[:port]/path?query, from the parsed parts
        std::string host;  // for the log: the host, with a port other than the scheme's default
    };
    // Where the endpoint may be posted to; an error saying why not otherwise.
    Result<Target> target(std::string_view endpoint) const;
    // The endpoint's host for the log when it may be posted to.
    Result<std::string> check(std::string_view endpoint) const;
    // Whether a connection may go to this address (as from addressAndPort) and port.
    bool mayConnect(const sockaddr* addr) const;

  private:
    struct Entry {
        std::string host;
        std::string port;     // empty: the scheme's default
        std::string address;  // the host as an IP address in one spelling; empty for a name
    };
    std::vector<Entry> extra_;
};

// The Topic header for a room: 32 base64url characters of its hash, the same for every push of
// the room, so that a newer notice replaces one the push service still holds.
std::string webPushTopic(std::string_view room);

// The plaintext a phone's service worker receives: {"title","body","machine","room"}, the body
// shortened (at a character boundary) when the whole would not fit into one record.
std::string webPushPayload(const std::string& title, const std::string& body,
                           const std::string& machine, const std::string& room);

struct WebPushOptions {
    std::string stateDir;  // holds the file of gone subscriptions
    std::string subject;   // the VAPID "sub"
    std::int64_t ttlSeconds = 86400;
    PushAllowList allow;
    std::chrono::milliseconds attemptTimeout{10000};
    std::chrono::seconds retryAfterCap{30};
    // The gone subscriptions remembered, the oldest forgotten first.
    std::size_t maxGone = 10000;
};

// Deliveries wait in one queue per room; the workers take the rooms in turn, one delivery at a
// time, and one room never has more than its share of the workers at once, so that a room whose
// push service hangs leaves the others theirs. A busy push service's retry waits on a timer, not
// in a worker.
class WebPushSender {
  public:
    static constexpr std::size_t kWorkers = 16;
    // The workers one room's deliveries may take at once.
    static constexpr std::size_t kRoomShare = 4;
    // Deliveries one room may have waiting; a push's excess is dropped, with one log line until
    // the room's queue has emptied.
    static constexpr std::size_t kMaxWaitingPerRoom = 1000;
    // The file in the state directory listing the subscriptions a push service reported gone.
    static constexpr std::string_view kGoneFile = "webpush-gone";

    // Loads the gone subscriptions; an unreadable file is an error.
    static Result<std::unique_ptr<WebPushSender>> open(const VapidKey& key, WebPushOptions options);
    // Lets the deliveries in flight end; those still waiting are not sent.
    ~WebPushSender();

    // Starts delivering one push to its Web Push tokens (others are ignored) and returns at once.
    void send(const std::string& room, const std::string& machine, const std::string& title,
              const std::string& body, const std::vector<std::string>& tokens);
    // Counts each message a push service takes in `metrics` from now on; set before the first
    // send, since the workers read it unlocked.
    void countDeliveriesIn(RelayMetrics* metrics) { metrics_ = metrics; }

  private:
    struct Push;
    struct Job;
    struct Room;
    struct Attempt;
    WebPushSender(const VapidKey& key, WebPushOptions options,
                  std::unique_ptr<GoneSubscriptions> gone);
    void work();
    Attempt attempt(HttpClient& http, Job& job);
    void finish(Job& job, const Attempt& result);
    void schedule(const std::string& room, Room& q);
    void promoteDueRetries(std::chrono::steady_clock::time_point now);
    void refusedOnce(const std::string& host, const std::string& why);
    void writeGone();

    WebPushOptions options_;
    VapidAuth auth_;
    std::unique_ptr<GoneSubscriptions> gone_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, Room> rooms_;  // rooms with work
    std::deque<std::string> turn_;       // rooms that may take a worker
    std::multimap<std::chrono::steady_clock::time_point, Job> retries_;  // waiting for their time
    bool stopping_ = false;
    std::set<std::string> refused_;  // hosts whose refusal was logged
    std::vector<std::thread> workers_;
    // The gone subscriptions are written by a thread of their own, away from the deliveries.
    std::mutex goneMu_;
    std::condition_variable goneWake_;
    bool goneStop_ = false;
    std::thread goneWriter_;
    RelayMetrics* metrics_ = nullptr;
};

}  // namespace ostrel::relay
