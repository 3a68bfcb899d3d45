#include "tools/relay/cluster_rooms.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/random.h"
#include "tools/relay/daemon_session.h"
#include "tools/relay/relay_wire.h"

namespace ostrel::relay {

namespace {

using Clock = std::chrono::steady_clock;

// A phone of this node fed by a daemon on another node is cut off when this much is queued for
// it: the daemon's node only stops after hearing "pause", so some frames are still on their way.
// A daemon of this node fed by phones on another node is never cut off, as on one relay; past
// this much their node is told "pause" again.
constexpr std::size_t kLinkedQueueHardLimit = 4 * kQueueLimitBytes;
// Claims are written again this often, well within the bucket's time to live.
constexpr std::chrono::minutes kClaimRefresh{20};
constexpr std::chrono::minutes kClaimTtl{60};
// While connected, a claim whose write failed (JetStream busy or not ready) is written again
// this often, and the claims bucket is opened and watched again if it was not.
constexpr std::chrono::seconds kClaimRetry{5};
// A direction that sends this many data frames within kCoalesceWindow is busy: its data frames
// are then held and sent together once per window, until a window passes without any. Fewer
// frames than that in a window, such as a keystroke and its echo, go out one by one at once.
constexpr std::chrono::microseconds kCoalesceWindow{1000};
constexpr unsigned kBusyFrames = 4;
// A batch goes out once it holds this much, and a message this large goes out on its own.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

std::string randomInstance() {
    auto b = secureRandom(9);
    return b ? base64url(*b) : std::to_string(::getpid());
}

// An instance is "<run>.<connection>": the run it belongs to.
std::string runOf(const std::string& instance) {
    return instance.substr(0, instance.rfind('.'));
}

std::uint32_t randomStreamId() {
    auto b = secureRandom(4);
    std::uint32_t id = 0;
    if (b) {
        for (auto byte : *b)
            id = (id << 8) | byte;
    }
    return id == 0 ? 1 : id;
}

}  // namespace

void RemoteDaemon::forward(const RelayMessage& m) {
    if (!m.binary) return;
    auto bound = splitRelayMessage(m.data);
    if (bound) {
        sender_.sendLink(node_, InboxKind::daemon, room_, LinkKind::data, bound->client,
                         bound->payload);
    }
}

ClusterRooms::ClusterRooms(asio::any_io_executor io, RelayContext& ctx, ClusterOptions options)
    : io_(std::move(io)), ctx_(ctx), options_(std::move(options)), beat_(io_), coalesceTimer_(io_) {
    run_ = randomInstance();
    me_ = NodeInstance{options_.node, run_ + ".0"};
}

ClusterRooms::~ClusterRooms() {
    stopped_ = true;
    link_.reset();
}

Status ClusterRooms::start() {
    if (Status s = openLink(); !s) return s;
    asio::co_spawn(io_, heartbeats(), asio::detached);
    return {};
}

Status ClusterRooms::openLink() {
    NatsHandlers h;
    h.state = [this](bool up) { onState(up); };
    h.slowConsumer = [this] { onSlowConsumer(); };
    h.message = [this](std::string subject, std::string reply, std::string data) {
        onMessage(subject, reply, std::move(data));
    };
    h.claim = [this](ClaimEntry e) { onClaim(e); };
    // A server takes this node again after refusing it: a new link replaces the one libnats gave
    // up on, on a turn of its own, since the old link is the one asking.
    h.reopen = [this] {
        asio::post(io_, [this] {
            if (stopped_) return;
            auto old = std::move(link_);
            if (Status s = openLink(); !s) {
                logLine("nats: " + s.message());
                link_ = std::move(old);
            }
        });
    };
    NatsOptions o;
    o.servers = options_.servers;
    o.name = "ostrel-relay " + me_.node;
    o.bucket = std::string(kClaimBucket);
    o.subjects = {nodeInboxSubject(me_.node), std::string(kHeartbeatSubject)};
    o.replicas = options_.replicas;
    o.claimTtl = kClaimTtl;
    o.security = options_.security;
    auto link = NatsLink::open(io_, std::move(o), std::move(h));
    if (!link) return Error{link.message()};
    link_ = std::move(*link);
    return {};
}

// ---- The connection to NATS ----

void ClusterRooms::onState(bool up) {
    if (stopped_) return;
    if (!up) {
        if (!connected_) return;
        connected_ = false;
        ctx_.metrics.setNatsConnected(false);
        logLine(
            "nats: connection lost; conversations with other nodes end, this node's own "
            "rooms go on");
        endConversations("", "", "nats connection lost");
        nodes_.clear();
        return;
    }
    connected_ = true;
    ctx_.metrics.setNatsConnected(true);
    connectedAt_ = Clock::now();
    // A new instance for each connection: the conversations this node ended when it lost NATS
    // end on the other nodes too, as soon as they hear its heartbeat, even if it was gone for
    // less than kNodeTimeout and they never noticed. Its claims below carry the new instance.
    me_.instance = run_ + "." + std::to_string(++connections_);
    logLine("nats: connected as node " + me_.node);
    // Claims of this node written before, or lost with the connection, are written again unless
    // another claim took the room meanwhile.
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (it->second.gone && it->second.revision == 0) {
            it = claims_.erase(it);  // gone before its claim was ever written
            continue;
        }
        writeClaim(it->first, it->second.gone ? ClaimWrite::release : ClaimWrite::reclaim);
        ++it;
    }
}

void ClusterRooms::onSlowConsumer() {
    ctx_.metrics.natsSlowConsumer();
    // Messages were dropped, and which rooms they belonged to is unknown: every conversation
    // across nodes ends, so that none goes on with a hole in it. Their peers come back.
    logLine("nats: slow consumer, messages dropped; conversations with other nodes end");
    endConversations("", "", "messages lost");
}

void ClusterRooms::onHeartbeat(const std::string& data) {
    auto who = decodeNodeInstance(data);
    if (!who || who->node == me_.node) return;
    auto [it, fresh] = nodes_.try_emplace(who->node);
    if (!fresh && it->second.instance.empty()) {
        fresh = true;  // known so far only by its frames
    } else if (!fresh && it->second.instance != who->instance) {
        // Restarted, or connected again after losing NATS: either way it has ended its side of
        // the conversations of its earlier instance.
        endConversations(who->node, "",
                         runOf(it->second.instance) == runOf(who->instance) ? "node reconnected"
                                                                            : "node restarted");
        fresh = true;
    }
    if (fresh) logLine("nats: node " + who->node + " is up");
    it->second = NodeSeen{who->instance, Clock::now()};
}

asio::awaitable<void> ClusterRooms::heartbeats() {
    auto lastRefresh = Clock::now();
    auto lastRetry = Clock::now();
    while (!stopped_) {
        beat_.expires_after(kHeartbeatInterval);
        boost::system::error_code ec;
        co_await beat_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_) break;
        link_->publish(std::string(kHeartbeatSubject), encodeNodeInstance(me_));
        const auto now = Clock::now();
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (now - it->second.at < kNodeTimeout) {
                ++it;
                continue;
            }
            std::string node = it->first;
            it = nodes_.erase(it);
            logLine("nats: node " + node + " silent for " + std::to_string(kNodeTimeout.count()) +
                    " s; conversations with it end");
            endConversations(node, "", "node " + node + " silent");
        }
        if (connected_ && now - lastRefresh >= kClaimRefresh) {
            lastRefresh = now;
            for (auto& [room, c] : claims_) {
                if (!c.gone && c.revision != 0) writeClaim(room, ClaimWrite::reclaim);
            }
        }
        if (connected_ && now - lastRetry >= kClaimRetry) {
            lastRetry = now;
            link_->keepWatching();
            for (auto& [room, c] : claims_) {
                if (c.failed && !c.writing) {
                    writeClaim(room, c.gone ? ClaimWrite::release : ClaimWrite::reclaim);
                }
            }
        }
        sweep();
    }
}

bool ClusterRooms::alive(const NodeInstance& who) const {
    if (who.node == me_.node) return who.instance == me_.instance;
    auto it = nodes_.find(who.node);
    if (it != nodes_.end()) {
        return it->second.instance.empty() || it->second.instance == who.instance;
    }
    // Not heard from yet since this node connected: given the benefit of the doubt until a
    // heartbeat was due.
    return connected_ && Clock::now() - connectedAt_ < kNodeTimeout;
}

bool ClusterRooms::ours(const NodeInstance& who) const {
    return who.node == me_.node && runOf(who.instance) == run_;
}

// ---- Claims ----

void ClusterRooms::writeClaim(const std::string& room, ClaimWrite how) {
    auto it = claims_.find(room);
    if (it == claims_.end()) return;
    const std::uint64_t serial = it->second.serial;
    const std::uint64_t held = it->second.revision;
    if (how == ClaimWrite::release) {
        if (held == 0) return;  // released once the claim on its way is written
        it->second.writing = true;
        link_->release(room, held, [this, room, serial](bool answered) {
            auto c = claims_.find(room);
            if (c == claims_.end() || c->second.serial != serial) return;
            c->second.writing = false;
            if (answered) {
                claims_.erase(c);
            } else {
                c->second.failed = true;  // released again soon, or once NATS is back
            }
        });
        return;
    }
    it->second.writing = true;
    auto done = [this, room, serial](Result<std::uint64_t> r) {
        auto c = claims_.find(room);
        if (c == claims_.end() || c->second.serial != serial) return;
        c->second.writing = false;
        if (!r) {
            if (r.message() == "replaced") {
                replacedElsewhere(room);
            } else {
                // Written again soon while connected (heartbeats), or when NATS is back.
                if (!c->second.failed) {
                    logLine("room " + room + ": claim not written: " + r.message());
                }
                c->second.failed = true;
            }
            return;
        }
        c->second.failed = false;
        c->second.revision = *r;
        if (c->second.gone) {
            writeClaim(room, ClaimWrite::release);
            return;
        }
        auto o = owners_.find(room);
        if (o != owners_.end() && o->second.revision > *r &&
            !(o->second.held && ours(o->second.who))) {
            replacedElsewhere(room);
        }
    };
    if (how == ClaimWrite::claim || held == 0) {
        link_->claim(room, encodeNodeInstance(me_), std::move(done));
    } else {
        link_->reclaim(room, encodeNodeInstance(me_), encodeNodeInstance({me_.node, run_ + "."}),
                       held, std::move(done));
    }
}

void ClusterRooms::daemonAuthenticated(const std::string& room, const Conn& daemon) {
    // This node's phones that were talking to the room's daemon on another node leave with it,
    // as they would on one relay when a new daemon replaces the old.
    auto o = owners_.find(room);
    if (o != owners_.end() && o->second.held && o->second.who.node != me_.node) {
        for (const auto& p : ctx_.rooms.clients(room))
            p->close(websocket::close_code::going_away, "daemon left");
    }
    if (auto d = remoteDaemons_.find(room); d != remoteDaemons_.end()) {
        d->second->abort();
        remoteDaemons_.erase(d);
    }
    claims_[room] = LocalClaim{daemon, 0, false, ++claimSerial_};
    writeClaim(room, ClaimWrite::claim);
}

void ClusterRooms::daemonGone(const std::string& room, const Conn& daemon) {
    auto it = claims_.find(room);
    if (it == claims_.end() || it->second.daemon.lock() != daemon) return;
    it->second.gone = true;
    it->second.daemon.reset();
    if (connected_) writeClaim(room, ClaimWrite::release);
}

void ClusterRooms::onClaim(const ClaimEntry& e) {
    if (stopped_) return;
    Owner prev;
    if (auto it = owners_.find(e.room); it != owners_.end()) prev = it->second;
    if (e.revision < prev.revision) return;
    Owner now;
    if (auto who = decodeNodeInstance(e.value)) {
        now.who = *who;
        now.held = true;
    }
    now.revision = e.revision;
    // The room's daemon came or went on its node, which may have forgotten the room meanwhile:
    // frames to it start a new stream.
    forgetOutgoing([&](const StreamKey& k) {
        return std::get<0>(k) == e.room && std::get<2>(k) == InboxKind::daemon;
    });
    if (now.held) {
        owners_[e.room] = now;
        pushNodes_[e.room] = now.who.node;
    } else {
        owners_.erase(e.room);
    }
    const bool mine = now.held && ours(now.who);
    if (auto c = claims_.find(e.room); c != claims_.end()) {
        if (!mine && !c->second.gone && c->second.revision != 0 &&
            e.revision > c->second.revision) {
            replacedElsewhere(e.room);
        }
        return;
    }
    if (prev.held && prev.who.node != me_.node && !(now.held && now.who == prev.who)) {
        // The daemon this node's phones talked to has left or was replaced.
        closeLocalPhones(e.room);
        if (auto d = remoteDaemons_.find(e.room); d != remoteDaemons_.end()) {
            d->second->abort();
            remoteDaemons_.erase(d);
        }
    }
}

void ClusterRooms::replacedElsewhere(const std::string& room) {
    auto it = claims_.find(room);
    if (it == claims_.end()) return;
    auto daemon = it->second.daemon.lock();
    claims_.erase(it);
    if (!daemon) return;
    auto phones = ctx_.rooms.removeDaemon(room, daemon);
    std::string where = "another node";
    if (auto o = owners_.find(room); o != owners_.end() && o->second.held) {
        where = "node " + o->second.who.node;
    }
    const std::size_t n = phones ? phones->size() : 0;
    logLine("room " + room + ": earlier daemon from " + daemon->remote() +
            " replaced by a daemon on " + where + " (" + std::to_string(n) + " phones closed)");
    daemon->close(websocket::close_code::going_away, "replaced by a new daemon");
    if (phones) {
        for (const auto& p : *phones)
            p->close(websocket::close_code::going_away, "daemon left");
    }
}

// ---- Traffic between nodes ----

ClusterRooms::Conn ClusterRooms::remoteDaemon(const std::string& room) {
    if (!connected_) return nullptr;
    auto o = owners_.find(room);
    if (o == owners_.end() || !o->second.held || o->second.who.node == me_.node ||
        !alive(o->second.who)) {
        return nullptr;
    }
    auto& d = remoteDaemons_[room];
    if (!d || d->closed() || d->node() != o->second.who.node) {
        if (d) d->abort();
        forgetOutgoing([&](const StreamKey& k) {
            return k == StreamKey{room, o->second.who.node, InboxKind::daemon};
        });
        d = std::make_shared<RemoteDaemon>(io_, *this, o->second.who.node, room);
        d->start();
    }
    return d;
}

void ClusterRooms::phoneLeft(const std::string& room, std::uint32_t client) {
    auto o = owners_.find(room);
    if (o == owners_.end() || !o->second.held || o->second.who.node == me_.node) return;
    sendLink(o->second.who.node, InboxKind::daemon, room, LinkKind::left, client, {});
}

void ClusterRooms::sendLink(const std::string& node, InboxKind toward, const std::string& room,
                            LinkKind kind, std::uint32_t client, std::string_view payload) {
    if (!connected_) return;
    const auto stream = out_.try_emplace({room, node, toward}).first;
    auto& [key, s] = *stream;
    if (s.id == 0) s.id = randomStreamId();
    if (kind == LinkKind::data && coalesce(stream, client, payload)) return;
    // Whatever is held goes first: a frame never overtakes one sent before it.
    flushBatch(key, s);
    publishFrame(key, s, kind, client, payload);
}

bool ClusterRooms::coalesce(std::map<StreamKey, Stream>::iterator stream, std::uint32_t client,
                            std::string_view payload) {
    auto& [key, s] = *stream;
    if (!s.coalescing) {
        const auto now = Clock::now();
        if (now - s.windowStart >= kCoalesceWindow) {
            s.windowStart = now;
            s.framesInWindow = 0;
        }
        if (++s.framesInWindow < kBusyFrames) return false;
        s.coalescing = true;
        busy_.push_back(stream);
    }
    armCoalesceTimer();
    if (payload.size() >= kMaxBatchBytes) return false;
    if (s.batched > 0 && s.batchClient != client) flushBatch(key, s);
    s.batchClient = client;
    appendToBatch(s.batch, payload);
    ++s.batched;
    if (s.batch.size() >= kMaxBatchBytes) flushBatch(key, s);
    return true;
}

void ClusterRooms::armCoalesceTimer() {
    if (coalesceArmed_) return;
    coalesceArmed_ = true;
    coalesceTimer_.expires_after(kCoalesceWindow);
    coalesceTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // stopped
        coalesceArmed_ = false;
        onCoalesceTimer();
    });
}

void ClusterRooms::onCoalesceTimer() {
    if (stopped_) return;
    for (auto it = busy_.begin(); it != busy_.end();) {
        auto& [key, s] = **it;
        if (s.batched == 0) {
            // A window without data frames: the next one goes out at once.
            s.coalescing = false;
            s.framesInWindow = 0;
            it = busy_.erase(it);
            continue;
        }
        flushBatch(key, s);
        ++it;
    }
    if (!busy_.empty()) armCoalesceTimer();
}

void ClusterRooms::flushBatch(const StreamKey& key, Stream& s) {
    if (s.batched == 0) return;
    const std::string batch = std::move(s.batch);
    const std::size_t batched = s.batched;
    s.batch.clear();
    s.batched = 0;
    if (batched == 1) {
        // One message alone goes as the plain frame it would have been.
        publishFrame(key, s, LinkKind::data, s.batchClient,
                     std::string_view(batch).substr(kBatchLengthSize));
    } else {
        publishFrame(key, s, LinkKind::batch, s.batchClient, batch);
    }
}

void ClusterRooms::publishFrame(const StreamKey& key, Stream& s, LinkKind kind,
                                std::uint32_t client, std::string_view payload) {
    const auto& [room, node, toward] = key;
    LinkFrame f;
    f.kind = kind;
    f.stream = s.id;
    f.seq = ++s.seq;
    f.client = client;
    f.from = me_.node;
    f.payload = payload;
    const std::string subject =
        toward == InboxKind::daemon ? toDaemonSubject(node, room) : toPhoneSubject(node, room);
    link_->publish(subject, encodeLinkFrame(f));
}

void ClusterRooms::onMessage(const std::string& subject, const std::string& reply,
                             std::string data) {
    if (stopped_) return;
    if (subject == kHeartbeatSubject) return onHeartbeat(data);
    auto in = parseInboxSubject(me_.node, subject);
    if (!in || !validRoomName(in->room)) return;
    if (in->kind == InboxKind::push) return servePush(in->room, reply, std::move(data));
    auto f = decodeLinkFrame(data);
    if (!f || f->from == me_.node) return;
    // A frame is a sign of life too, and makes a node that has not sent a heartbeat yet known,
    // so that its silence is noticed should it die before its first one.
    auto [seen, fresh] = nodes_.try_emplace(f->from);
    if (fresh) seen->second.instance.clear();
    seen->second.at = Clock::now();
    if (!inOrder(in->room, in->kind, *f)) return;
    const auto deliver = [&](const LinkFrame& one) {
        if (in->kind == InboxKind::daemon) {
            fromPhone(in->room, one);
        } else {
            fromDaemon(in->room, one);
        }
    };
    if (f->kind != LinkKind::batch) return deliver(*f);
    const std::vector<std::string_view> messages = std::move(f->batch);
    LinkFrame& one = *f;
    one.kind = LinkKind::data;
    for (std::string_view message : messages) {
        one.payload = message;
        deliver(one);
    }
}

bool ClusterRooms::inOrder(const std::string& room, InboxKind kind, const LinkFrame& f) {
    const StreamKey key{room, f.from, kind};
    auto it = in_.find(key);
    StreamPosition known;
    if (it != in_.end()) known = {it->second.id, it->second.seq};
    switch (frameOrder(known, f.stream, f.seq)) {
        case FrameOrder::next:
        case FrameOrder::start: {
            // A new stream replaces the one known: its sender started afresh.
            Stream& s = in_[key];
            s.id = f.stream;
            s.seq = f.seq;
            return true;
        }
        case FrameOrder::old:
        case FrameOrder::unstarted:
            // A repeat, or the middle of a stream whose start this node never took: nothing of
            // it can be put in order. Its sender starts a new stream wherever this node may
            // have forgotten the old one.
            return false;
        case FrameOrder::gap:
            break;
    }
    const std::uint32_t missing = framesMissing(it->second.seq, f.seq);
    it->second.seq = f.seq;
    logLine("room " + room + ": " + std::to_string(missing) + " frames from node " + f.from +
            " lost; conversations with it in this room end");
    endConversations(f.from, room, "frames lost");
    return false;
}

void ClusterRooms::forgetOutgoing(const std::function<bool(const StreamKey&)>& match) {
    for (auto it = out_.begin(); it != out_.end();) {
        if (!match(it->first)) {
            ++it;
            continue;
        }
        flushBatch(it->first, it->second);
        if (it->second.coalescing) std::erase(busy_, it);
        it = out_.erase(it);
    }
}

// This node holds the room's daemon; a phone of another node spoke.
void ClusterRooms::fromPhone(const std::string& room, const LinkFrame& f) {
    const PhoneKey key{room, f.from, f.client};
    auto it = linkedPhones_.find(key);
    switch (f.kind) {
        case LinkKind::left:
            if (it == linkedPhones_.end()) return;
            it->second.conn->forget();
            dropLinkedPhone(it, "");
            return;
        case LinkKind::pause:
        case LinkKind::resume:
            if (it != linkedPhones_.end()) it->second.conn->setPaused(f.kind == LinkKind::pause);
            return;
        case LinkKind::data:
            break;
        case LinkKind::close:
        case LinkKind::batch:  // taken apart into data frames before it gets here
            return;
    }
    auto daemon = ctx_.rooms.daemon(room);
    if (!daemon) return;  // no daemon in the room: dropped, as for a phone of this node
    if (it != linkedPhones_.end() && it->second.conn->closed()) return;  // being closed
    if (it == linkedPhones_.end()) {
        auto conn = std::make_shared<RemotePhone>(io_, *this, f.from, room, f.client);
        conn->start();
        const std::uint32_t n = ctx_.rooms.addClient(room, conn);
        logLine("room " + room + ": client " + std::to_string(n) + " joined from node " + f.from);
        it = linkedPhones_.emplace(key, LinkedPhone{conn, n}).first;
    }
    const std::uint32_t n = it->second.number;
    if (ctx_.rooms.client(room, n) != it->second.conn) return;
    daemon->send({true, relayMessage(n, f.payload)});
    ctx_.metrics.forwarded(Direction::toDaemon, f.payload.size());
    if (daemon->congested()) {
        if (daemon->queuedBytes() > kLinkedQueueHardLimit) {
            // Far more has come than can have been on its way when the phones' node was told
            // to pause: its stand-in for this daemon is a new one that never heard (that node
            // connected to NATS again, say). Told again; a node already paused ignores it.
            sendLink(f.from, InboxKind::phone, room, LinkKind::pause, 0, {});
        }
        pauseSender(room, f.from, 0, InboxKind::phone, daemon, Clock::time_point::max());
    }
}

// A phone of this node is talking to the room's daemon on another node, which spoke.
void ClusterRooms::fromDaemon(const std::string& room, const LinkFrame& f) {
    auto o = owners_.find(room);
    if (o == owners_.end() || !o->second.held || o->second.who.node != f.from) return;
    if (f.kind == LinkKind::pause || f.kind == LinkKind::resume) {
        auto d = remoteDaemons_.find(room);
        if (d != remoteDaemons_.end() && d->second->node() == f.from) {
            d->second->setPaused(f.kind == LinkKind::pause);
        }
        return;
    }
    auto phone = ctx_.rooms.client(room, f.client);
    if (!phone) return;  // that phone has gone: dropped
    if (f.kind == LinkKind::close) {
        phone->close(websocket::close_code::going_away, std::string(f.payload));
        return;
    }
    if (f.kind != LinkKind::data) return;
    if (phone->queuedBytes() > kLinkedQueueHardLimit) {
        logLine("room " + room + ": client " + std::to_string(f.client) + " too slow, closed");
        phone->abort();
        return;
    }
    phone->send({true, std::string(f.payload)});
    ctx_.metrics.forwarded(Direction::toPhone, f.payload.size());
    if (phone->congested()) {
        pauseSender(room, f.from, f.client, InboxKind::daemon, phone,
                    Clock::now() + kSlowPhoneGrace);
    }
}

void ClusterRooms::pauseSender(const std::string& room, const std::string& node,
                               std::uint32_t client, InboxKind toward, const Conn& full,
                               Clock::time_point deadline) {
    const PhoneKey key{room, node, client};
    if (!pausing_.insert(key).second) return;
    sendLink(node, toward, room, LinkKind::pause, client, {});
    asio::co_spawn(
        io_,
        [this, key, room, node, client, toward, full, deadline]() -> asio::awaitable<void> {
            const bool roomNow = co_await full->waitForRoom(deadline);
            pausing_.erase(key);
            if (stopped_) co_return;
            if (!roomNow) {
                logLine("room " + room + ": client " + std::to_string(client) +
                        " too slow, closed");
                full->abort();
            } else if (!full->closed()) {
                sendLink(node, toward, room, LinkKind::resume, client, {});
            }
        },
        asio::detached);
}

void ClusterRooms::endConversations(const std::string& node, const std::string& room,
                                    const std::string& why) {
    const auto matches = [&](const std::string& r, const std::string& n) {
        return (node.empty() || n == node) && (room.empty() || r == room);
    };
    for (auto it = linkedPhones_.begin(); it != linkedPhones_.end();) {
        const auto& [r, n, theirs] = it->first;
        if (!matches(r, n)) {
            ++it;
            continue;
        }
        it->second.conn->abort();  // asks its node to close the phone, if it still hears
        it = dropLinkedPhone(it, why);
    }
    for (auto it = remoteDaemons_.begin(); it != remoteDaemons_.end();) {
        if (!matches(it->first, it->second->node())) {
            ++it;
            continue;
        }
        closeLocalPhones(it->first);
        it->second->abort();
        it = remoteDaemons_.erase(it);
    }
    if (node.empty()) {
        busy_.clear();
        out_.clear();
        in_.clear();
        return;
    }
    forgetOutgoing([&](const StreamKey& k) { return matches(std::get<0>(k), std::get<1>(k)); });
}

ClusterRooms::LinkedPhones::iterator ClusterRooms::dropLinkedPhone(LinkedPhones::iterator it,
                                                                   const std::string& why) {
    const std::string& room = std::get<0>(it->first);
    const std::uint32_t number = it->second.number;
    if (ctx_.rooms.removeClient(room, number, it->second.conn)) {
        logLine("room " + room + ": client " + std::to_string(number) + " left" +
                (why.empty() ? "" : " (" + why + ")"));
        if (auto d = ctx_.rooms.daemon(room)) d->send({false, leftMessage(number)});
    }
    const std::string node = std::get<1>(it->first);
    const std::string r = room;
    auto next = linkedPhones_.erase(it);
    // That node's last phone here: it may forget this room, and with it the stream of frames
    // sent to its phones.
    auto same = linkedPhones_.lower_bound(PhoneKey{r, node, 0});
    if (same == linkedPhones_.end() || std::get<0>(same->first) != r ||
        std::get<1>(same->first) != node) {
        forgetOutgoing([&](const StreamKey& k) {
            return k == StreamKey{r, node, InboxKind::phone};
        });
    }
    return next;
}

void ClusterRooms::closeLocalPhones(const std::string& room) {
    if (ctx_.rooms.daemon(room)) return;
    for (const auto& p : ctx_.rooms.clients(room))
        p->close(websocket::close_code::going_away, "daemon left");
}

void ClusterRooms::sweep() {
    for (auto it = linkedPhones_.begin(); it != linkedPhones_.end();) {
        // Closed here (cut off as too slow, or with its daemon): its daemon hears that it left.
        it = it->second.conn->closed() ? dropLinkedPhone(it, "closed") : std::next(it);
    }
    for (auto it = remoteDaemons_.begin(); it != remoteDaemons_.end();) {
        it = it->second->closed() ? remoteDaemons_.erase(it) : std::next(it);
    }
    // A room with nobody on this node has no conversation to number; what its last peer sent
    // still goes out.
    for (auto* streams : {&out_, &in_}) {
        for (auto it = streams->begin(); it != streams->end();) {
            if (ctx_.rooms.has(std::get<0>(it->first))) {
                ++it;
                continue;
            }
            flushBatch(it->first, it->second);
            if (it->second.coalescing) std::erase(busy_, it);
            it = streams->erase(it);
        }
    }
}

// ---- Pushes ----

std::optional<std::string> ClusterRooms::pushNode(const std::string& room) const {
    if (ctx_.rooms.daemon(room)) return std::nullopt;
    if (auto o = owners_.find(room); o != owners_.end() && o->second.held) {
        if (o->second.who.node == me_.node) return std::nullopt;
        return o->second.who.node;
    }
    if (auto p = pushNodes_.find(room); p != pushNodes_.end() && p->second != me_.node) {
        return p->second;
    }
    return std::nullopt;
}

asio::awaitable<PushAnswer> ClusterRooms::forwardPush(const std::string& node,
                                                      const std::string& room,
                                                      const std::string& body) {
    struct Wait {
        explicit Wait(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
        asio::steady_timer timer;
        std::optional<Result<std::string>> reply;
    };
    auto w = std::make_shared<Wait>(io_);
    if (connected_) {
        link_->request(pushSubject(node, room), body, kPushForwardTimeout,
                       [w](Result<std::string> r) {
                           w->reply.emplace(std::move(r));
                           w->timer.cancel();
                       });
        while (!w->reply) {
            boost::system::error_code ec;
            co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    std::string problem = "not connected to nats";
    if (w->reply && *w->reply) {
        if (auto a = decodePushReply(**w->reply)) {
            logLine("push for room " + room + " handed to node " + node + ": " +
                    std::to_string(a->first));
            co_return PushAnswer{a->first, a->second};
        }
        problem = "unreadable answer";
    } else if (w->reply) {
        problem = w->reply->message();
    }
    logLine("push for room " + room + " not delivered: node " + node + " did not answer (" +
            problem + ")");
    co_return PushAnswer{503, "relay node of the room unreachable\n"};
}

void ClusterRooms::servePush(std::string room, std::string reply, std::string body) {
    if (reply.empty()) return;
    asio::co_spawn(
        io_,
        [this, room = std::move(room), reply = std::move(reply),
         body = std::move(body)]() -> asio::awaitable<void> {
            PushAnswer a = co_await handlePush(ctx_, room, body, PushOrigin::otherNode);
            if (!stopped_) link_->publish(reply, encodePushReply(a.status, a.text));
        },
        asio::detached);
}

}  // namespace ostrel::relay
