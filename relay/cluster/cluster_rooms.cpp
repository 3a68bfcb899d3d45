#include "relay/cluster/cluster_rooms.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/random.h"
#include "relay/rooms/daemon_session.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace {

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

std::string randomInstance() {
    auto b = secureRandom(9);
    return b ? base64url(*b) : std::to_string(::getpid());
}

}  // namespace

ClusterRooms::ClusterRooms(asio::any_io_executor io, RelayContext& ctx, ClusterOptions options,
                           ClusterLinkFactory makeLink, std::function<Clock::time_point()> now)
    : io_(std::move(io)),
      ctx_(ctx),
      options_(std::move(options)),
      makeLink_(std::move(makeLink)),
      now_(std::move(now)),
      nodes_(
          options_.node, randomInstance(),
          [this](const std::string& node, const std::string& why) {
              endConversations(node, "", why);
          },
          now_),
      claims_(ctx_.rooms, nodes_,
              RoomClaims::Hooks{
                  [this]() -> ClaimBucket& { return *link_; },
                  // The room's daemon came or went on its node, which may have forgotten the
                  // room meanwhile: frames to it start a new stream.
                  [this](const std::string& room) {
                      streams_.forgetOutgoing([&](const StreamKey& k) {
                          return std::get<0>(k) == room && std::get<2>(k) == InboxKind::daemon;
                      });
                  },
                  [this](const std::string& room) { remoteDaemonLeft(room); },
              },
              now_),
      streams_(io_, options_.node,
               LinkStreams::Hooks{
                   [this](const std::string& subject, const std::string& data) {
                       link_->publish(subject, data);
                   },
                   [this](const std::string& node, const std::string& room) {
                       endConversations(node, room, "frames lost");
                   },
               },
               now_),
      beat_(io_) {
    if (!makeLink_) {
        makeLink_ = [this](std::vector<std::string> subjects,
                           LinkHandlers h) -> Result<std::unique_ptr<ClusterLink>> {
            NatsOptions o;
            o.servers = options_.servers;
            o.name = "ostrel-relay " + options_.node;
            o.bucket = std::string(kClaimBucket);
            o.subjects = std::move(subjects);
            o.replicas = options_.replicas;
            o.claimTtl = kClaimTtl;
            o.security = options_.security;
            auto link = NatsLink::open(io_, std::move(o), std::move(h));
            if (!link) return Error{link.message()};
            return std::unique_ptr<ClusterLink>(std::move(*link));
        };
    }
}

ClusterRooms::~ClusterRooms() {
    stopped_ = true;
    streams_.stop();
    link_.reset();
}

Status ClusterRooms::start() {
    if (Status s = openLink(); !s) return s;
    asio::co_spawn(io_, heartbeats(), asio::detached);
    return {};
}

Status ClusterRooms::openLink() {
    LinkHandlers h;
    h.state = [this](bool up) { onState(up); };
    h.slowConsumer = [this] { onSlowConsumer(); };
    h.message = [this](std::string subject, std::string reply, std::string data) {
        onMessage(subject, reply, std::move(data));
    };
    h.claim = [this](ClaimEntry e) {
        if (!stopped_) claims_.onClaim(e);
    };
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
    auto link =
        makeLink_({nodeInboxSubject(options_.node), std::string(kHeartbeatSubject)}, std::move(h));
    if (!link) return Error{link.message()};
    link_ = std::move(*link);
    return {};
}

// ---- The connection to NATS ----

void ClusterRooms::onState(bool up) {
    if (stopped_) return;
    if (!up) {
        if (!nodes_.lost()) return;
        ctx_.metrics.setNatsConnected(false);
        logLine(
            "nats: connection lost; conversations with other nodes end, this node's own "
            "rooms go on");
        endConversations("", "", "nats connection lost");
        return;
    }
    nodes_.connectedAgain();
    ctx_.metrics.setNatsConnected(true);
    logLine("nats: connected as node " + nodes_.me().node);
    claims_.reconnected();
}

void ClusterRooms::onSlowConsumer() {
    ctx_.metrics.natsSlowConsumer();
    // Messages were dropped, and which rooms they belonged to is unknown: every conversation
    // across nodes ends, so that none goes on with a hole in it. Their peers come back.
    logLine("nats: slow consumer, messages dropped; conversations with other nodes end");
    endConversations("", "", "messages lost");
}

asio::awaitable<void> ClusterRooms::heartbeats() {
    auto lastRefresh = now_();
    auto lastRetry = now_();
    while (!stopped_) {
        beat_.expires_after(kHeartbeatInterval);
        boost::system::error_code ec;
        co_await beat_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_) break;
        link_->publish(std::string(kHeartbeatSubject), encodeNodeInstance(nodes_.me()));
        const auto now = now_();
        nodes_.forgetSilent();
        const bool connected = nodes_.connected();
        if (connected && now - lastRefresh >= kClaimRefresh) {
            lastRefresh = now;
            claims_.refresh();
        }
        if (connected && now - lastRetry >= kClaimRetry) {
            lastRetry = now;
            link_->keepWatching();
            claims_.retryFailed();
            claims_.forgetReleasedPushNodes();
        }
        sweep();
    }
}

// ---- Rooms ----

void ClusterRooms::daemonAuthenticated(const std::string& room, const Conn& daemon) {
    // This node's phones that were talking to the room's daemon on another node leave with it,
    // as they would on one relay when a new daemon replaces the old.
    if (claims_.heldElsewhere(room)) {
        for (const auto& p : ctx_.rooms.phones(room))
            p->close(websocket::close_code::going_away, "daemon left");
    }
    if (auto d = remoteDaemons_.find(room); d != remoteDaemons_.end()) {
        d->second->abort();
        remoteDaemons_.erase(d);
    }
    claims_.claim(room, daemon);
}

void ClusterRooms::daemonGone(const std::string& room, const Conn& daemon) {
    claims_.gone(room, daemon, nodes_.connected());
}

void ClusterRooms::remoteDaemonLeft(const std::string& room) {
    closeLocalPhones(room);
    if (auto d = remoteDaemons_.find(room); d != remoteDaemons_.end()) {
        d->second->abort();
        remoteDaemons_.erase(d);
    }
}

// ---- Traffic between nodes ----

ClusterRooms::Conn ClusterRooms::remoteDaemon(const std::string& room) {
    if (!nodes_.connected()) return nullptr;
    const RoomClaims::Owner* o = claims_.owner(room);
    if (o == nullptr || o->who.node == nodes_.me().node || !nodes_.alive(o->who)) return nullptr;
    const std::string node = o->who.node;
    auto& d = remoteDaemons_[room];
    if (!d || d->closed() || d->node() != node) {
        if (d) d->abort();
        streams_.forgetOutgoing([&](const StreamKey& k) {
            return k == StreamKey{room, node, InboxKind::daemon};
        });
        d = std::make_shared<RemoteDaemon>(io_, *this, node, room);
        d->start();
    }
    return d;
}

void ClusterRooms::phoneLeft(const std::string& room, std::uint32_t client) {
    if (!claims_.heldElsewhere(room)) return;
    sendLink(claims_.owner(room)->who.node, InboxKind::daemon, room, LinkKind::left, client, {});
}

void ClusterRooms::sendLink(const std::string& node, InboxKind toward, const std::string& room,
                            LinkKind kind, std::uint32_t client, std::string_view payload) {
    if (!nodes_.connected()) return;
    streams_.send(room, node, toward, kind, client, payload);
}

void ClusterRooms::onMessage(const std::string& subject, const std::string& reply,
                             std::string data) {
    if (stopped_) return;
    if (subject == kHeartbeatSubject) return nodes_.onHeartbeat(data);
    auto in = parseInboxSubject(nodes_.me().node, subject);
    if (!in || !validRoomName(in->room)) return;
    if (in->kind == InboxKind::push) return servePush(in->room, reply, std::move(data));
    auto f = decodeLinkFrame(data);
    if (!f || f->from == nodes_.me().node) return;
    nodes_.heardFrom(f->from);
    if (!streams_.inOrder(in->room, in->kind, *f)) return;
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
        const std::uint32_t n = ctx_.rooms.addPhone(room, conn);
        logLine("room " + room + ": client " + std::to_string(n) + " joined from node " + f.from);
        it = linkedPhones_.emplace(key, LinkedPhone{conn, n}).first;
    }
    const std::uint32_t n = it->second.number;
    if (ctx_.rooms.phone(room, n) != it->second.conn) return;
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
    const RoomClaims::Owner* o = claims_.owner(room);
    if (o == nullptr || o->who.node != f.from) return;
    if (f.kind == LinkKind::pause || f.kind == LinkKind::resume) {
        auto d = remoteDaemons_.find(room);
        if (d != remoteDaemons_.end() && d->second->node() == f.from) {
            d->second->setPaused(f.kind == LinkKind::pause);
        }
        return;
    }
    auto phone = ctx_.rooms.phone(room, f.client);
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
        streams_.forgetAll();
        return;
    }
    streams_.forgetOutgoing(
        [&](const StreamKey& k) { return matches(std::get<0>(k), std::get<1>(k)); });
}

ClusterRooms::LinkedPhones::iterator ClusterRooms::dropLinkedPhone(LinkedPhones::iterator it,
                                                                   const std::string& why) {
    const std::string& room = std::get<0>(it->first);
    const std::uint32_t number = it->second.number;
    if (ctx_.rooms.removePhone(room, number, it->second.conn)) {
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
        streams_.forgetOutgoing([&](const StreamKey& k) {
            return k == StreamKey{r, node, InboxKind::phone};
        });
    }
    return next;
}

void ClusterRooms::closeLocalPhones(const std::string& room) {
    if (ctx_.rooms.daemon(room)) return;
    for (const auto& p : ctx_.rooms.phones(room))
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
    streams_.forgetRooms([this](const std::string& room) { return !ctx_.rooms.has(room); });
}

// ---- Pushes ----

std::optional<std::string> ClusterRooms::pushNode(const std::string& room) const {
    return claims_.pushNode(room);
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
    if (nodes_.connected()) {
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
            PushAnswer a{503, "relay node of the room unreachable\n"};
            if (pushHandler_) a = co_await pushHandler_(room, body);
            if (!stopped_) link_->publish(reply, encodePushReply(a.status, a.text));
        },
        asio::detached);
}

}  // namespace ostrel::relay
