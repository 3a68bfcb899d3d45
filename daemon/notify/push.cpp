#include "daemon/notify/push.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "daemon/config/settings.h"
#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/net/http_client.h"

namespace ostrel {

namespace {

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string pushURL(std::string_view relayURL, std::string_view room) {
    std::string url(relayURL);
    replaceFirst(url, "wss://", "https://");
    replaceFirst(url, "ws://", "http://");
    url += "/push/";
    url += room;
    return url;
}

std::string pushBody(const std::string& title, const std::string& body, const Bytes& mac,
                     const std::string& machine, const Bytes& pub,
                     const std::vector<std::string>& tokens, std::int64_t ts) {
    Json msg = Json::object();
    msg["body"] = body;
    msg["mac"] = base64url(mac);
    msg["machine"] = machine;
    msg["pub"] = base64url(pub);
    msg["title"] = title;
    msg["tokens"] = tokens;
    msg["ts"] = ts;
    return jsonDump(msg);
}

std::vector<std::vector<std::string>> pushBatches(const std::vector<std::string>& tokens,
                                                  std::size_t envelope, std::size_t limit) {
    std::vector<std::vector<std::string>> batches;
    std::size_t size = 0;
    for (const auto& token : tokens) {
        // The token as a JSON string, and the comma before it.
        const std::size_t cost = jsonDump(Json(token)).size() + 1;
        if (batches.empty() || (!batches.back().empty() && size + cost > limit)) {
            batches.emplace_back();
            size = envelope;
        }
        batches.back().push_back(token);
        size += cost;
    }
    return batches;
}

namespace {

// The relay takes a request with a given room, time and MAC only once (the same bytes again are
// a duplicate, other bytes a replay), and the MAC covers the time, title and body but not the
// tokens. So every request this process signs gets a second of its own: the requests of a split
// push, and two pushes of the same text within one second (one of which would otherwise be
// refused when the device list changed in between). The signed times run ahead of the clock only
// during a burst, far less than the relay's allowed skew. Handed out under a lock.
class PushClock {
  public:
    // The first of `count` signed times for a push made at `now`.
    std::int64_t take(std::int64_t now, std::size_t count) {
        std::lock_guard<std::mutex> lock(mu_);
        std::int64_t first = std::max(now, lastUsed_ + 1);
        lastUsed_ = first + static_cast<std::int64_t>(count) - 1;
        return first;
    }

  private:
    std::mutex mu_;
    std::int64_t lastUsed_ = 0;
};

PushClock& pushClock() {
    static PushClock clock;
    return clock;
}

// Room for the digits of a later time than the one the envelope was measured with.
constexpr std::size_t kEnvelopeSlack = 32;

}  // namespace

void sendPush(const PushSource& source, const std::string& title, const std::string& body) {
    std::vector<std::string> tokens = loadDeviceTokens();
    if (tokens.empty()) return;
    Bytes key = source.pushKey ? source.pushKey() : Bytes{};
    if (key.empty()) {
        logLine("push: not connected to relay yet");
        return;
    }
    const std::string room = roomID(source.dPub);
    const std::string& machine = settings().name;
    const std::int64_t now = unixSeconds();
    // The request without tokens: what every request of this push carries besides them (an
    // HMAC-SHA256 is as long as a key).
    const std::size_t envelope =
        pushBody(title, body, Bytes(kKeySize), machine, source.dPub, {}, now).size() +
        kEnvelopeSlack;
    const auto batches = pushBatches(tokens, envelope, kMaxPushRequestBytes);
    const std::int64_t firstTs = pushClock().take(now, batches.size());
    const std::string url = pushURL(source.url, room);

    std::size_t sent = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const std::int64_t ts = firstTs + static_cast<std::int64_t>(i);
        Bytes mac = hmacSha256(key, toBytes(pushSignedText(room, ts, title, body)));
        std::string payload = pushBody(title, body, mac, machine, source.dPub, batches[i], ts);

        HttpPostOptions options;
        options.timeout = kPushTimeout;
        options.bodyLimit = kPushAnswerLogBytes;
        auto res = httpPost(url, "application/json", payload, options);
        if (!res) {
            logLine("push: " + res.message());
            continue;
        }
        if (res->status >= 300) {
            // The answer is the server's text: its control characters are escaped, so it stays
            // on the one line of this event.
            logLine("push: POST " + url + " -> " + std::to_string(res->status) + " " +
                    escapeControls(trimSpace(res->body)));
            continue;
        }
        ++sent;
    }
    if (sent == batches.size()) {
        logLine(
            "push sent: " + title +
            (batches.size() > 1 ? " (in " + std::to_string(batches.size()) + " requests)" : ""));
    }
}

void startPush(std::shared_ptr<const PushSource> source, std::string title, std::string body) {
    auto run = [source = std::move(source), title = std::move(title), body = std::move(body)] {
        try {
            sendPush(*source, title, body);
        } catch (const std::exception& e) {
            logLine(std::string("push: ") + e.what());
        }
    };
    // One thread per push, ended with it: pushes overlap freely, and one that the relay holds
    // up to the time limit delays nothing else.
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        logLine(std::string("push: ") + e.what());
    }
}

}  // namespace ostrel
