// The relay node's one connection to NATS (the libnats C client), the ClusterLink of the relay:
// publishing, the node's own subject tree, the heartbeats, requests, and the rooms' claims in a
// JetStream key-value bucket.
//
// The connection's socket is watched by the relay's I/O thread (libnats' external event loop):
// the I/O thread reads, and the node's own subscriptions are synchronous ones emptied right after
// each read, so a frame from another node reaches its handler without passing through another
// thread; what is published in one turn of the I/O thread goes out in one write. libnats' other
// threads (its timers, reconnection, the watcher and the requests) only post to the I/O executor,
// so the rest of the relay stays on its one thread. The key-value operations block on a round trip
// to the server, so they run in order on a worker thread of their own; their results come back on
// the I/O executor too. The connection reconnects by itself, for ever, while the servers let it in;
// when they refuse it (credentials or TLS), libnats gives up on it, and the link finds out why,
// says so once, and asks to be opened again once a server would take it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/platform/base/result.h"
#include "relay/cluster/cluster_link.h"

struct __natsConnection;
struct __natsMsg;
struct __natsSubscription;
struct __natsOptions;
struct __jsCtx;
struct __kvStore;
struct __kvWatcher;

namespace ostrel::relay {

// How the node proves itself to NATS and protects what it says there.
struct NatsSecurity {
    std::string credsFile;  // a NATS credentials file (user JWT and its seed)
    std::string user;       // user and password, read from a file
    std::string password;
    // TLS or no connection at all: a server that offers no TLS is refused. The CA is the one
    // the servers' certificates are checked against (the system's when empty); the client
    // certificate and its key are shown to servers that ask for one.
    bool tls = false;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
};

// A NATS URL fit for a log line: its password, or a token standing for the user, as ***.
std::string maskedNatsUrl(std::string_view url);
// Whether the URL carries a user, a password or a token.
bool natsUrlHasCredentials(std::string_view url);
// Whether the URL asks for TLS (tls://).
bool natsUrlWantsTls(std::string_view url);

struct NatsOptions {
    std::vector<std::string> servers;
    std::string name;                   // the connection's name, seen in the server
    std::string bucket;                 // the key-value bucket of the rooms' claims
    std::vector<std::string> subjects;  // subscribed for the handlers' `message`
    NatsSecurity security;
    int replicas = 1;                                 // of the claims bucket, when it is created
    std::chrono::milliseconds claimTtl{3600 * 1000};  // a claim not refreshed is forgotten
};

class NatsLink final : public ClusterLink {
  public:
    static Result<std::unique_ptr<NatsLink>> open(boost::asio::any_io_executor io,
                                                  NatsOptions options, LinkHandlers handlers);
    ~NatsLink() override;
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    // Publishes when connected and writes it at once. Called on the I/O thread only.
    void publish(const std::string& subject, const std::string& data) override;
    bool connected() const;

    void claim(std::string room, std::string value,
               std::function<void(Result<std::uint64_t>)> done) override;
    void reclaim(std::string room, std::string value, std::string ours, std::uint64_t held,
                 std::function<void(Result<std::uint64_t>)> done) override;
    void release(std::string room, std::uint64_t held, std::function<void(bool)> done) override;

    // Watching again covers JetStream still starting on the server, or its leader moving.
    void keepWatching() override;

    void request(std::string subject, std::string data, std::chrono::milliseconds timeout,
                 std::function<void(Result<std::string>)> done) override;

  private:
    NatsLink(boost::asio::any_io_executor io, NatsOptions options, LinkHandlers handlers);
    Status connect();
    void onConnected();  // on the worker thread
    bool openBucket();   // on the worker thread
    void bucketProblem(std::string text);
    void startWatcher();
    void stopWatcher();
    // On the worker thread, once libnats has given up on the connection: connects to each
    // server on its own, to say why they refuse this node (once per reason), until one of them
    // takes it, then asks for the link to be opened again.
    void diagnose();
    // Nothing when the server takes a connection of this node; otherwise the line that says why
    // not.
    std::optional<std::string> probe(const std::string& server);
    void post(std::function<void()> f);
    // The event loop, on the I/O thread: the socket libnats gave (a duplicate of it, so that the
    // descriptor watched is never one libnats has closed and the system has reused), its reads
    // and its writes.
    void attachSocket(int fd);
    void detachSocket();
    void watchReads();
    void readAvailable();
    void drainSubscriptions();
    void retire(__natsMsg* msg);
    void freeRetired();
    void flushWrites();
    template <class T>
    void deliver(std::function<void(Result<T>)> done, Result<T> r);

    struct Callbacks;  // libnats' callbacks, in the implementation
    friend struct Callbacks;

    boost::asio::any_io_executor io_;
    NatsOptions options_;
    LinkHandlers handlers_;
    boost::asio::thread_pool worker_{1};    // key-value operations, one at a time
    boost::asio::thread_pool requests_{2};  // requests, which may wait for their time-out
    boost::asio::posix::stream_descriptor socket_;
    std::uint64_t socketGeneration_ = 0;  // tells a wait on an earlier socket from the current
    bool readWaiting_ = false;            // on the I/O thread
    bool writeWaiting_ = false;           // on the I/O thread
    std::atomic<bool> wantRead_{false};   // what libnats asked for, from any of its threads
    std::atomic<bool> wantWrite_{false};
    std::atomic<bool> flushPosted_{false};
    __natsOptions* natsOptions_ = nullptr;
    __natsConnection* nc_ = nullptr;
    std::vector<__natsSubscription*> subs_;
    // Messages read and handled, freed together a little later (retire), on the I/O thread.
    std::vector<__natsMsg*> retired_;
    std::size_t retiredBytes_ = 0;
    boost::asio::steady_timer retiredTimer_;
    bool retiredTimerArmed_ = false;
    // Touched only on the worker thread.
    __jsCtx* js_ = nullptr;
    __kvStore* kv_ = nullptr;
    __kvWatcher* watcher_ = nullptr;
    std::atomic<bool> watcherEnded_{false};  // its thread has stopped: made again when connected
    std::string bucketProblem_;              // the last one logged, until the bucket opens
    std::thread watcherThread_;
    std::string refusal_;  // the last reason logged for servers refusing the node (worker)
    // The closed callback comes last among libnats' callbacks; the link waits for it before it
    // is destroyed, so that none of them is left to run on a link that is gone.
    std::atomic<bool> stopping_{false};
    std::mutex closedMutex_;
    std::condition_variable closedSeen_;
    bool closed_ = false;
    // What is posted to the I/O thread runs only while the link is there: one link may replace
    // another while the I/O thread still holds what the old one posted.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace ostrel::relay
