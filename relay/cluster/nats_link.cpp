#include "relay/cluster/nats_link.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>

#include "daemon/platform/base/log.h"

namespace ostrel::relay {

namespace asio = boost::asio;

namespace {

// How long the watcher waits for a change before it looks whether it is being stopped.
constexpr std::int64_t kWatchPollMs = 1000;
// Heartbeats to the server: a dead server is noticed after about two of these.
constexpr std::int64_t kPingIntervalMs = 2000;
constexpr std::int64_t kReconnectWaitMs = 500;
// What the node's subscriptions may hold unread before libnats drops messages and reports a
// slow consumer. They are emptied after every read, so they hold one read's messages at most; an
// I/O thread that falls behind reads less, and it is the server that finds the slow consumer and
// closes the connection, which ends the conversations across nodes as any lost connection does.
constexpr int kPendingMessages = 65536;
constexpr std::size_t kPendingBytes = 64 * 1024 * 1024;
// Messages read are freed together (NatsLink::retire): this long after the first of them, or as
// soon as this many or this many bytes of them are waiting.
constexpr auto kRetireDelay = std::chrono::milliseconds(100);
constexpr std::size_t kRetireMessages = 4096;
constexpr std::size_t kRetireBytes = 1024 * 1024;
// Once the servers have refused the node, each is tried on its own this often, and given this
// long to answer, until one takes it.
constexpr auto kProbeInterval = std::chrono::seconds(2);
constexpr std::int64_t kProbeTimeoutMs = 2000;

std::string natsText(natsStatus s) {
    const char* last = nats_GetLastError(nullptr);
    std::string text = natsStatus_GetText(s);
    if (last != nullptr && *last != '\0' && text != last) text += " (" + std::string(last) + ")";
    return text;
}

// The URL's user information ("user:password@" or "token@"), as a range of it; empty when none.
std::pair<std::size_t, std::size_t> userInfo(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return {start, start};
    return {start, at + 1};
}

natsStatus applySecurity(natsOptions* o, const NatsSecurity& sec) {
    natsStatus s = NATS_OK;
    if (!sec.credsFile.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(o, sec.credsFile.c_str(), nullptr);
    }
    if (s == NATS_OK && !sec.user.empty()) {
        s = natsOptions_SetUserInfo(o, sec.user.c_str(), sec.password.c_str());
    }
    if (s != NATS_OK || !sec.tls) return s;
    s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && !sec.tlsCa.empty()) {
        s = natsOptions_LoadCATrustedCertificates(o, sec.tlsCa.c_str());
    }
    if (s == NATS_OK && !sec.tlsCert.empty()) {
        s = natsOptions_LoadCertificatesChain(o, sec.tlsCert.c_str(), sec.tlsKey.c_str());
    }
    return s;
}

}  // namespace

std::string maskedNatsUrl(std::string_view url) {
    auto [start, end] = userInfo(url);
    if (start == end) return std::string(url);
    std::string_view info = url.substr(start, end - 1 - start);
    const std::size_t colon = info.find(':');
    std::string out(url.substr(0, start));
    out += colon == std::string_view::npos ? std::string("***")
                                           : std::string(info.substr(0, colon)) + ":***";
    out += url.substr(end - 1);
    return out;
}

bool natsUrlHasCredentials(std::string_view url) {
    auto [start, end] = userInfo(url);
    return start != end;
}

bool natsUrlWantsTls(std::string_view url) {
    if (url.size() < 6) return false;
    std::string scheme(url.substr(0, 6));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "tls://";
}

struct NatsLink::Callbacks {
    // The external event loop. libnats calls these with its connection locked, from whichever
    // thread it is on, so they only record what it asks for and post the work to the I/O thread.
    static natsStatus attach(void** userData, void* loop, natsConnection*, natsSock fd) {
        auto* self = static_cast<NatsLink*>(loop);
        *userData = self;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return NATS_SYS_ERROR;
        // Frames between nodes carry keystrokes.
        int one = 1;
        ::setsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        self->wantRead_ = true;
        self->post([self, copy] { self->attachSocket(copy); });
        return NATS_OK;
    }
    static natsStatus read(void* userData, bool add) {
        auto* self = static_cast<NatsLink*>(userData);
        self->wantRead_ = add;
        // Reads stop when the connection is lost: the socket is given up until the next attach.
        self->post([self, add] { add ? self->watchReads() : self->detachSocket(); });
        return NATS_OK;
    }
    static natsStatus write(void* userData, bool add) {
        auto* self = static_cast<NatsLink*>(userData);
        self->wantWrite_ = add;
        if (add && !self->flushPosted_.exchange(true)) self->post([self] { self->flushWrites(); });
        return NATS_OK;
    }
    static natsStatus detach(void* userData) {
        auto* self = static_cast<NatsLink*>(userData);
        self->wantRead_ = false;
        self->wantWrite_ = false;
        self->post([self] { self->detachSocket(); });
        return NATS_OK;
    }
    static void disconnected(natsConnection*, void* closure) {
        auto* self = static_cast<NatsLink*>(closure);
        self->post([self] { self->handlers_.state(false); });
    }
    static void connected(natsConnection*, void* closure) {
        auto* self = static_cast<NatsLink*>(closure);
        asio::post(self->worker_, [self] { self->onConnected(); });
    }
    // libnats has given up on the connection (the servers refused it), or it is being closed
    // because the link goes.
    static void closed(natsConnection*, void* closure) {
        auto* self = static_cast<NatsLink*>(closure);
        std::lock_guard lock(self->closedMutex_);
        if (!self->stopping_) asio::post(self->worker_, [self] { self->diagnose(); });
        self->closed_ = true;
        self->closedSeen_.notify_all();
    }
    static void error(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
        auto* self = static_cast<NatsLink*>(closure);
        if (err == NATS_SLOW_CONSUMER) {
            self->post([self] { self->handlers_.slowConsumer(); });
        } else {
            std::string text = natsStatus_GetText(err);
            self->post([text] { logLine("nats: " + text); });
        }
    }
};

NatsLink::NatsLink(asio::any_io_executor io, NatsOptions options, LinkHandlers handlers)
    : io_(std::move(io)),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      socket_(io_),
      retiredTimer_(io_) {}

Result<std::unique_ptr<NatsLink>> NatsLink::open(asio::any_io_executor io, NatsOptions options,
                                                 LinkHandlers handlers) {
    std::unique_ptr<NatsLink> link(
        new NatsLink(std::move(io), std::move(options), std::move(handlers)));
    if (Status s = link->connect(); !s) return Error{s.message()};
    return link;
}

Status NatsLink::connect() {
    natsStatus s = natsOptions_Create(&natsOptions_);
    std::vector<const char*> servers;
    for (const auto& u : options_.servers)
        servers.push_back(u.c_str());
    if (s == NATS_OK) {
        s = natsOptions_SetServers(natsOptions_, servers.data(), static_cast<int>(servers.size()));
    }
    if (s == NATS_OK) s = natsOptions_SetName(natsOptions_, options_.name.c_str());
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(natsOptions_, true);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(natsOptions_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(natsOptions_, kReconnectWaitMs);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(natsOptions_, kPingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(natsOptions_, 2);
    // Keystrokes cross this link: a publish asks for a write at once instead of waiting for the
    // flusher thread's next round, and the I/O thread writes everything published in its turn.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(natsOptions_, true);
    if (s == NATS_OK) {
        s = natsOptions_SetEventLoop(natsOptions_, this, &Callbacks::attach, &Callbacks::read,
                                     &Callbacks::write, &Callbacks::detach);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetRetryOnFailedConnect(natsOptions_, true, &Callbacks::connected, this);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetDisconnectedCB(natsOptions_, &Callbacks::disconnected, this);
    }
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(natsOptions_, &Callbacks::connected, this);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(natsOptions_, &Callbacks::error, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(natsOptions_, &Callbacks::closed, this);
    if (s == NATS_OK) s = applySecurity(natsOptions_, options_.security);
    if (s != NATS_OK) return Error{"nats options: " + natsText(s)};

    // With retries on, a server that is not there yet makes this return "not yet connected" and
    // the connection comes up later (Callbacks::connected).
    s = natsConnection_Connect(&nc_, natsOptions_);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return Error{"nats: " + natsText(s)};
    for (const auto& subject : options_.subjects) {
        natsSubscription* sub = nullptr;
        natsStatus ss = natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
        // Refused by every server already: the closed callback finds out why, and a new link
        // subscribes once a server takes the node.
        if (ss == NATS_CONNECTION_CLOSED) break;
        if (ss != NATS_OK) return Error{"nats subscribe " + subject + ": " + natsText(ss)};
        natsSubscription_SetPendingLimits(sub, kPendingMessages, static_cast<int>(kPendingBytes));
        subs_.push_back(sub);
    }
    if (s == NATS_OK) asio::post(worker_, [this] { onConnected(); });
    return {};
}

NatsLink::~NatsLink() {
    stopping_ = true;
    asio::post(worker_, [this] { stopWatcher(); });
    worker_.join();
    requests_.join();
    retiredTimer_.cancel();
    freeRetired();
    for (auto* sub : subs_)
        natsSubscription_Destroy(sub);
    if (nc_ != nullptr) {
        natsConnection_Close(nc_);
        // Once the closed callback has run, none of libnats' callbacks for this link is left.
        std::unique_lock lock(closedMutex_);
        closedSeen_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
        lock.unlock();
        natsConnection_Destroy(nc_);
    }
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    natsOptions_Destroy(natsOptions_);
    detachSocket();
}

void NatsLink::post(std::function<void()> f) {
    asio::post(io_, [life = std::weak_ptr<int>(life_), f = std::move(f)] {
        if (life.lock()) f();
    });
}

void NatsLink::attachSocket(int fd) {
    detachSocket();
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        logLine("nats: cannot watch the connection: " + ec.message());
        return;
    }
    ++socketGeneration_;
    readWaiting_ = writeWaiting_ = false;
    watchReads();
    flushWrites();
}

void NatsLink::detachSocket() {
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.close(ec);  // the duplicate only: libnats closes its own descriptor
    ++socketGeneration_;
    readWaiting_ = writeWaiting_ = false;
}

void NatsLink::watchReads() {
    if (!socket_.is_open() || readWaiting_ || !wantRead_) return;
    readWaiting_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, generation = socketGeneration_](boost::system::error_code ec) {
                           if (ec || generation != socketGeneration_) return;
                           readWaiting_ = false;
                           readAvailable();
                       });
}

void NatsLink::readAvailable() {
    if (!wantRead_ || !socket_.is_open()) return;
    const std::uint64_t generation = socketGeneration_;
    natsConnection_ProcessReadEvent(nc_);
    drainSubscriptions();
    // libnats reads one buffer at a time. The watched socket reports readiness only when more
    // arrives, so what is already there is read in a later turn of the I/O thread, which other
    // connections get meanwhile. The look is itself left to a later turn, so that what the
    // messages just read were answered with (a keystroke written to its daemon) goes first.
    post([this, generation] {
        if (generation != socketGeneration_ || readWaiting_) return;
        int pending = 0;
        if (::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0) {
            readAvailable();
        } else {
            watchReads();
        }
    });
}

void NatsLink::drainSubscriptions() {
    for (auto* sub : subs_) {
        natsMsg* msg = nullptr;
        while (natsSubscription_NextMsg(&msg, sub, 0) == NATS_OK) {
            const char* reply = natsMsg_GetReply(msg);
            std::string subject = natsMsg_GetSubject(msg);
            std::string replyTo = reply != nullptr ? reply : "";
            std::string data(natsMsg_GetData(msg),
                             static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
            retire(msg);
            handlers_.message(std::move(subject), std::move(replyTo), std::move(data));
        }
    }
}

// libnats hands every message it delivered to its collector thread when it is destroyed, and wakes
// that thread if it is idle: one more thread woken, and its lock contended, on the way of every
// frame through this node. Destroyed together a little later instead, the messages of many reads
// wake it once, and no keystroke waits for it.
void NatsLink::retire(natsMsg* msg) {
    retired_.push_back(msg);
    retiredBytes_ += static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    if (retired_.size() >= kRetireMessages || retiredBytes_ >= kRetireBytes) {
        freeRetired();
        return;
    }
    if (retiredTimerArmed_) return;
    retiredTimerArmed_ = true;
    retiredTimer_.expires_after(kRetireDelay);
    retiredTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the link is being destroyed, and frees them itself
        retiredTimerArmed_ = false;
        freeRetired();
    });
}

void NatsLink::freeRetired() {
    for (natsMsg* msg : retired_)
        natsMsg_Destroy(msg);
    retired_.clear();
    retiredBytes_ = 0;
}

void NatsLink::flushWrites() {
    flushPosted_ = false;
    if (!socket_.is_open() || !wantWrite_) return;
    natsConnection_ProcessWriteEvent(nc_);
    if (!wantWrite_ || !socket_.is_open()) return;
    // Still wanted: either the socket took less than there was, or another thread published
    // after libnats had written everything. In the second case a flush has been posted already
    // and writes it; waiting for writability instead would wait for an edge that an idle socket
    // with room to spare never gives.
    if (flushPosted_ || writeWaiting_) return;
    writeWaiting_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, generation = socketGeneration_](boost::system::error_code ec) {
                           if (ec || generation != socketGeneration_) return;
                           writeWaiting_ = false;
                           flushWrites();
                       });
}

bool NatsLink::connected() const {
    return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

void NatsLink::publish(const std::string& subject, const std::string& data) {
    if (!connected()) return;
    natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
    // Publishing happens on the I/O thread: the frame is written now rather than after whatever
    // else is queued there.
    flushWrites();
}

void NatsLink::onConnected() {
    bool ready = openBucket();
    // Posted before the watcher starts, so that the I/O thread hears of the connection before
    // it hears of any claim read on it.
    post([this, ready] {
        if (!ready) logLine("nats: connected, but the claims bucket is not available");
        handlers_.state(true);
    });
    if (ready) startWatcher();
}

bool NatsLink::openBucket() {
    if (kv_ != nullptr) return true;
    if (js_ == nullptr && natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) return false;
    const std::string& bucket = options_.bucket;
    natsStatus s = js_KeyValue(&kv_, js_, bucket.c_str());
    if (s == NATS_NOT_FOUND) {
        kvConfig cfg;
        kvConfig_Init(&cfg);
        cfg.Bucket = bucket.c_str();
        cfg.History = 1;
        cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.claimTtl).count();
        cfg.Replicas = options_.replicas;
        s = js_CreateKeyValue(&kv_, js_, &cfg);
        if (s != NATS_OK) {
            std::string text = natsText(s);
            // Another node may have created it in the meantime.
            s = js_KeyValue(&kv_, js_, bucket.c_str());
            if (s != NATS_OK) {
                kv_ = nullptr;
                bucketProblem("cannot create the claims bucket: " + text);
                return false;
            }
        }
    }
    if (s != NATS_OK) {
        kv_ = nullptr;
        bucketProblem("claims bucket: " + natsText(s));
        return false;
    }
    if (!bucketProblem_.empty()) {
        bucketProblem_.clear();
        post([] { logLine("nats: claims bucket open"); });
    }
    return true;
}

// Logged once while the same problem lasts: the bucket is tried again every few seconds.
void NatsLink::bucketProblem(std::string text) {
    if (text == bucketProblem_) return;
    bucketProblem_ = text;
    post([text = std::move(text)] { logLine("nats: " + text); });
}

void NatsLink::keepWatching() {
    asio::post(worker_, [this] {
        if (connected() && openBucket()) startWatcher();
    });
}

void NatsLink::startWatcher() {
    // The watcher is an ordered consumer that libnats carries over reconnections by itself,
    // resuming after the last change it delivered; it is made again only if it ended.
    if (watcher_ != nullptr && !watcherEnded_) return;
    stopWatcher();
    watcherEnded_ = false;
    kvWatcher* w = nullptr;
    natsStatus s = kvStore_WatchAll(&w, kv_, nullptr);
    if (s != NATS_OK) {
        std::string text = natsText(s);
        post([text] { logLine("nats: cannot watch the claims: " + text); });
        return;
    }
    watcher_ = w;
    watcherThread_ = std::thread([this, w] {
        for (;;) {
            kvEntry* e = nullptr;
            natsStatus ws = kvWatcher_Next(&e, w, kWatchPollMs);
            if (ws == NATS_TIMEOUT) continue;
            if (ws != NATS_OK) break;    // stopped, or ended
            if (e == nullptr) continue;  // every claim there was at the start has been delivered
            ClaimEntry c;
            c.room = kvEntry_Key(e);
            c.revision = kvEntry_Revision(e);
            if (kvEntry_Operation(e) == kvOp_Put) {
                c.value.assign(static_cast<const char*>(kvEntry_Value(e)),
                               static_cast<std::size_t>(kvEntry_ValueLen(e)));
            }
            kvEntry_Destroy(e);
            post([this, c = std::move(c)]() mutable { handlers_.claim(std::move(c)); });
        }
        watcherEnded_ = true;
    });
}

void NatsLink::stopWatcher() {
    if (watcher_ == nullptr) return;
    if (!watcherEnded_) kvWatcher_Stop(watcher_);
    watcherThread_.join();
    kvWatcher_Destroy(watcher_);
    watcher_ = nullptr;
}

void NatsLink::diagnose() {
    while (!stopping_) {
        std::string refusal;
        bool taken = false;
        for (const auto& server : options_.servers) {
            if (stopping_) return;
            auto why = probe(server);
            if (!why) {
                taken = true;
                break;
            }
            refusal += (refusal.empty() ? "" : "\n") + *why;
        }
        if (taken) {
            if (!refusal_.empty()) post([] { logLine("nats: a server takes this node again"); });
            refusal_.clear();
            post([this] { handlers_.reopen(); });
            return;
        }
        // Said once while the servers refuse the node for the same reasons.
        if (refusal != refusal_) {
            refusal_ = refusal;
            post([refusal] {
                std::size_t from = 0;
                while (from <= refusal.size()) {
                    std::size_t nl = std::min(refusal.find('\n', from), refusal.size());
                    logLine(refusal.substr(from, nl - from));
                    from = nl + 1;
                }
            });
        }
        for (auto waited = std::chrono::milliseconds(0); waited < kProbeInterval && !stopping_;
             waited += std::chrono::milliseconds(100)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

std::optional<std::string> NatsLink::probe(const std::string& server) {
    natsOptions* o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    const char* servers[] = {server.c_str()};
    if (s == NATS_OK) s = natsOptions_SetServers(o, servers, 1);
    if (s == NATS_OK) s = natsOptions_SetName(o, options_.name.c_str());
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, false);
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, kProbeTimeoutMs);
    if (s == NATS_OK) s = applySecurity(o, options_.security);
    natsConnection* nc = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
    const char* last = nats_GetLastError(nullptr);
    std::string detail = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
    // libnats puts where in its code the error arose first: "(conn.c:1905): ".
    if (auto mark = detail.find("): "); detail.starts_with('(') && mark != std::string::npos) {
        detail.erase(0, mark + 3);
    }
    if (nc != nullptr) {
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
    }
    natsOptions_Destroy(o);
    const std::string url = maskedNatsUrl(server);
    switch (s) {
        case NATS_OK:
            return std::nullopt;
        case NATS_CONNECTION_AUTH_FAILED:
            return "nats: authentication failed at " + url + " (" + detail +
                   "): check --nats-creds or --nats-user-file and the server's users";
        case NATS_SECURE_CONNECTION_WANTED:
            return "nats: " + url + " offers no TLS; this node connects with TLS or not at all";
        case NATS_SSL_ERROR:
            return "nats: TLS with " + url + " failed: " + detail;
        default:
            return "nats: " + url + " refused this node: " + detail;
    }
}

template <class T>
void NatsLink::deliver(std::function<void(Result<T>)> done, Result<T> r) {
    post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

void NatsLink::claim(std::string room, std::string value,
                     std::function<void(Result<std::uint64_t>)> done) {
    asio::post(worker_, [this, room = std::move(room), value = std::move(value),
                         done = std::move(done)]() mutable {
        if (!openBucket()) return deliver<std::uint64_t>(std::move(done), Error{"no bucket"});
        std::uint64_t rev = 0;
        natsStatus s = kvStore_PutString(&rev, kv_, room.c_str(), value.c_str());
        if (s != NATS_OK) return deliver<std::uint64_t>(std::move(done), Error{natsText(s)});
        deliver<std::uint64_t>(std::move(done), rev);
    });
}

void NatsLink::reclaim(std::string room, std::string value, std::string ours, std::uint64_t held,
                       std::function<void(Result<std::uint64_t>)> done) {
    asio::post(worker_, [this, room = std::move(room), value = std::move(value),
                         ours = std::move(ours), held, done = std::move(done)]() mutable {
        if (!openBucket()) return deliver<std::uint64_t>(std::move(done), Error{"no bucket"});
        kvEntry* e = nullptr;
        std::uint64_t rev = 0;
        natsStatus s = kvStore_Get(&e, kv_, room.c_str());
        if (s == NATS_OK) {
            std::string current = kvEntry_ValueString(e) != nullptr ? kvEntry_ValueString(e) : "";
            std::uint64_t seen = kvEntry_Revision(e);
            kvEntry_Destroy(e);
            if (!current.empty() && current.rfind(ours, 0) != 0 && seen > held) {
                return deliver<std::uint64_t>(std::move(done), Error{"replaced"});
            }
            s = kvStore_UpdateString(&rev, kv_, room.c_str(), value.c_str(), seen);
        } else if (s == NATS_NOT_FOUND) {
            s = kvStore_CreateString(&rev, kv_, room.c_str(), value.c_str());
        }
        if (s != NATS_OK) return deliver<std::uint64_t>(std::move(done), Error{natsText(s)});
        deliver<std::uint64_t>(std::move(done), rev);
    });
}

void NatsLink::release(std::string room, std::uint64_t held, std::function<void(bool)> done) {
    asio::post(worker_, [this, room = std::move(room), held, done = std::move(done)] {
        std::uint64_t rev = 0;
        // Compare-and-set: a newer claim is left alone, and counts as released.
        bool released = openBucket();
        if (released) {
            natsStatus s = kvStore_UpdateString(&rev, kv_, room.c_str(), "", held);
            released = s == NATS_OK || s == NATS_ERR;
        }
        post([done, released] { done(released); });
    });
}

void NatsLink::request(std::string subject, std::string data, std::chrono::milliseconds timeout,
                       std::function<void(Result<std::string>)> done) {
    asio::post(requests_, [this, subject = std::move(subject), data = std::move(data), timeout,
                           done = std::move(done)]() mutable {
        natsMsg* reply = nullptr;
        natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), data.data(),
                                              static_cast<int>(data.size()), timeout.count());
        if (s != NATS_OK) return deliver<std::string>(std::move(done), Error{natsText(s)});
        std::string text(natsMsg_GetData(reply),
                         static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
        natsMsg_Destroy(reply);
        deliver<std::string>(std::move(done), std::move(text));
    });
}

}  // namespace ostrel::relay
