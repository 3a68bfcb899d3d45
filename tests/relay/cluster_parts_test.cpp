// The cluster's parts without a NATS server: the numbered streams between nodes, which nodes are
// alive, the rooms' claims, and whole nodes joined by a bus held in memory on one io_context (a
// stand-in for NATS: subjects, requests, and a key-value bucket with revisions and
// compare-and-set). Time is a clock the tests move; the heartbeat's turn is the real one second.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/protocol/wire.h"
#include "relay/cluster/cluster_rooms.h"
#include "relay/cluster/link_streams.h"
#include "relay/cluster/node_liveness.h"
#include "relay/cluster/room_claims.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kRoom(kRoomNameSize, 'R');

// Runs the io_context until `done` holds, for at most `limit` of real time.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              Clock::duration limit = seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        io.restart();
        io.run_for(milliseconds(5));
    }
    return true;
}

// A peer of the room on one node: what it was sent, and how it was closed.
class TestConn : public RelayConn {
  public:
    TestConn(asio::any_io_executor ex, std::string remote) : RelayConn(std::move(ex), remote) {}
    asio::awaitable<std::optional<RelayMessage>> read() override { co_return std::nullopt; }

    std::vector<RelayMessage> got;
    std::string closedWith;

  protected:
    asio::awaitable<bool> writeMessage(const RelayMessage& m) override {
        got.push_back(m);
        co_return true;
    }
    asio::awaitable<void> writeClose(const websocket::close_reason& reason) override {
        closedWith = std::string(reason.reason.data(), reason.reason.size());
        co_return;
    }
    void shutdownTransport() override {}
};

// ---- The bus in memory ----

class MemoryLink;

// Messages reach the subscribed links on a later turn, in the order they were published; the
// claims bucket keeps one value per room with the revision of its last change, as the real one
// does with a history of one, and every connected link watches it. `drop` may lose messages, as
// a slow consumer does.
class MemoryBus {
  public:
    explicit MemoryBus(boost::asio::io_context& io) : io_(io) {}

    struct Entry {
        std::string value;
        std::uint64_t revision = 0;
    };
    std::map<std::string, Entry> bucket;
    std::function<bool(const std::string& subject, const std::string& data)> drop;
    std::set<std::string> beating;  // the nodes whose heartbeat went out

    boost::asio::io_context& io() { return io_; }
    int attach(MemoryLink* link) {
        links_[++lastId_] = link;
        return lastId_;
    }
    void detach(int id) { links_.erase(id); }
    MemoryLink* link(int id) {
        auto it = links_.find(id);
        return it == links_.end() ? nullptr : it->second;
    }
    // Publishes for the link `from`; what is on its way is lost should that link die first.
    void publish(int from, const std::string& subject, const std::string& reply,
                 const std::string& data);
    void put(const std::string& room, std::string value);
    std::uint64_t lastRevision() const { return revision_; }
    std::string newInbox() { return "_INBOX." + std::to_string(++inboxes_); }

  private:
    boost::asio::io_context& io_;
    std::map<int, MemoryLink*> links_;
    int lastId_ = 0;
    std::uint64_t revision_ = 0;
    unsigned inboxes_ = 0;
};

class MemoryLink final : public ClusterLink {
  public:
    MemoryLink(MemoryBus& bus, std::vector<std::string> subjects, LinkHandlers handlers)
        : bus_(bus), subjects_(std::move(subjects)), h_(std::move(handlers)) {
        id_ = bus_.attach(this);
    }
    ~MemoryLink() override { bus_.detach(id_); }

    // Connects: the node hears so, then every claim there is.
    void connect() {
        up_ = true;
        later([](MemoryLink& l) { l.h_.state(true); });
        for (const auto& [room, e] : bus_.bucket)
            watched(room, e);
    }
    // Loses the connection, and the node hears so.
    void disconnect() {
        up_ = false;
        later([](MemoryLink& l) { l.h_.state(false); });
    }
    // Goes silent without a word, as a node that died: nothing in, nothing out.
    void die() {
        up_ = false;
        dead_ = true;
    }
    bool up() const { return up_; }
    bool dead() const { return dead_; }

    bool subscribed(const std::string& subject) const {
        for (const auto& s : subjects_) {
            if (s == subject ||
                (s.ends_with(".>") && subject.starts_with(s.substr(0, s.size() - 1))))
                return true;
        }
        return subject.starts_with("_INBOX.") && inboxes_.count(subject) != 0;
    }
    void take(const std::string& subject, const std::string& reply, const std::string& data) {
        if (auto i = inboxes_.find(subject); i != inboxes_.end()) {
            auto done = std::move(i->second);
            inboxes_.erase(i);
            done(std::string(data));
            return;
        }
        h_.message(subject, reply, data);
    }
    void watched(const std::string& room, const MemoryBus::Entry& e) {
        later([c = ClaimEntry{room, e.value, e.revision}](MemoryLink& l) { l.h_.claim(c); });
    }

    void publish(const std::string& subject, const std::string& data) override {
        if (up_) bus_.publish(id_, subject, "", data);
    }
    void keepWatching() override {}
    void request(std::string subject, std::string data, std::chrono::milliseconds timeout,
                 std::function<void(Result<std::string>)> done) override {
        if (!up_) return later([done](MemoryLink&) { done(Error{"not connected"}); });
        const std::string inbox = bus_.newInbox();
        auto timer = std::make_shared<boost::asio::steady_timer>(bus_.io(), timeout);
        inboxes_[inbox] = [timer, done](Result<std::string> r) {
            timer->cancel();
            done(std::move(r));
        };
        timer->async_wait([this, id = id_, inbox, &bus = bus_](boost::system::error_code ec) {
            if (ec || bus.link(id) == nullptr) return;
            auto i = inboxes_.find(inbox);
            if (i == inboxes_.end()) return;
            auto f = std::move(i->second);
            inboxes_.erase(i);
            f(Error{"timeout"});
        });
        bus_.publish(id_, subject, inbox, data);
    }

    void claim(std::string room, std::string value,
               std::function<void(Result<std::uint64_t>)> done) override {
        if (!up_) return later([done](MemoryLink&) { done(Error{"not connected"}); });
        bus_.put(room, std::move(value));
        later([done, rev = bus_.lastRevision()](MemoryLink&) { done(rev); });
    }
    void reclaim(std::string room, std::string value, std::string ours, std::uint64_t held,
                 std::function<void(Result<std::uint64_t>)> done) override {
        if (!up_) return later([done](MemoryLink&) { done(Error{"not connected"}); });
        if (auto it = bus_.bucket.find(room); it != bus_.bucket.end()) {
            const auto& cur = it->second;
            if (!cur.value.empty() && !cur.value.starts_with(ours) && cur.revision > held) {
                return later([done](MemoryLink&) { done(Error{"replaced"}); });
            }
        }
        bus_.put(room, std::move(value));
        later([done, rev = bus_.lastRevision()](MemoryLink&) { done(rev); });
    }
    void release(std::string room, std::uint64_t held, std::function<void(bool)> done) override {
        if (!up_) return later([done](MemoryLink&) { done(false); });
        // Compare-and-set: a newer claim is left alone, and counts as released.
        if (auto it = bus_.bucket.find(room);
            it != bus_.bucket.end() && it->second.revision == held)
            bus_.put(room, "");
        later([done](MemoryLink&) { done(true); });
    }

  private:
    // Runs `f` on a later turn, if this link is still there and has not died.
    void later(std::function<void(MemoryLink&)> f) {
        boost::asio::post(bus_.io(), [&bus = bus_, id = id_, f = std::move(f)] {
            if (MemoryLink* l = bus.link(id); l != nullptr && !l->dead_) f(*l);
        });
    }

    MemoryBus& bus_;
    std::vector<std::string> subjects_;
    LinkHandlers h_;
    int id_ = 0;
    bool up_ = false;
    bool dead_ = false;
    std::map<std::string, std::function<void(Result<std::string>)>> inboxes_;
};

void MemoryBus::publish(int from, const std::string& subject, const std::string& reply,
                        const std::string& data) {
    if (drop && drop(subject, data)) return;
    if (subject == kHeartbeatSubject) {
        if (auto who = decodeNodeInstance(data)) beating.insert(who->node);
    }
    for (const auto& [id, to] : links_) {
        if (!to->up() || !to->subscribed(subject)) continue;
        boost::asio::post(io_, [this, from, id = id, subject, reply, data] {
            MemoryLink* sender = link(from);
            if (sender == nullptr || sender->dead()) return;
            if (MemoryLink* l = link(id); l != nullptr && l->up()) l->take(subject, reply, data);
        });
    }
}

void MemoryBus::put(const std::string& room, std::string value) {
    Entry& e = bucket[room];
    e.value = std::move(value);
    e.revision = ++revision_;
    for (const auto& [id, to] : links_) {
        if (to->up()) to->watched(room, e);
    }
}

// One relay node on the bus: its rooms and its cluster router over a MemoryLink.
struct Node {
    Node(MemoryBus& bus, const std::string& name, std::function<Clock::time_point()> now)
        : io(bus.io()) {
        cluster = std::make_unique<ClusterRooms>(
            io.get_executor(), ctx, ClusterOptions{{}, name, 1, {}},
            [this, &bus](std::vector<std::string> subjects,
                         LinkHandlers h) -> Result<std::unique_ptr<ClusterLink>> {
                auto l = std::make_unique<MemoryLink>(bus, std::move(subjects), std::move(h));
                link = l.get();
                l->connect();
                return std::unique_ptr<ClusterLink>(std::move(l));
            },
            std::move(now));
        ctx.cluster = cluster.get();
        EXPECT_TRUE(static_cast<bool>(cluster->start()));
    }

    std::shared_ptr<TestConn> conn(const std::string& remote) {
        auto c = std::make_shared<TestConn>(io.get_executor(), remote);
        c->start();
        return c;
    }
    // A daemon authenticates in the room, as the daemon session does.
    std::shared_ptr<TestConn> daemon() {
        auto d = conn("daemon");
        ctx.rooms.setDaemon(kRoom, d, SecretBytes(Bytes(32, 1)));
        cluster->daemonAuthenticated(kRoom, d);
        return d;
    }
    // A phone joins the room; its number on this node.
    std::pair<std::shared_ptr<TestConn>, std::uint32_t> phone() {
        auto p = conn("phone");
        return {p, ctx.rooms.addPhone(kRoom, p)};
    }
    // A phone says something to the room's daemon on another node, as the phone session does;
    // false when this node sees no daemon there.
    bool say(std::uint32_t client, const std::string& text) {
        auto d = cluster->remoteDaemon(kRoom);
        if (!d) return false;
        d->send({true, relayMessage(client, text)});
        return true;
    }

    boost::asio::io_context& io;
    RelayContext ctx;
    MemoryLink* link = nullptr;
    std::unique_ptr<ClusterRooms> cluster;
};

// What a daemon heard from phones: "<client>:<text>", and "left <client>".
std::vector<std::string> heard(const TestConn& daemon) {
    std::vector<std::string> out;
    for (const auto& m : daemon.got) {
        if (!m.binary) {
            out.push_back(m.data);
            continue;
        }
        auto b = splitRelayMessage(m.data);
        if (b) out.push_back(std::to_string(b->client) + ":" + std::string(b->payload));
    }
    return out;
}

bool hears(const TestConn& daemon, const std::string& what) {
    auto h = heard(daemon);
    return std::find(h.begin(), h.end(), what) != h.end();
}

struct Cluster : ::testing::Test {
    Clock::time_point now = Clock::now();
    boost::asio::io_context io;
    MemoryBus bus{io};
    std::function<Clock::time_point()> clock = [this] { return now; };

    // Two nodes that have heard each other's heartbeat.
    void twoNodes(std::unique_ptr<Node>& a, std::unique_ptr<Node>& b) {
        a = std::make_unique<Node>(bus, "a", clock);
        b = std::make_unique<Node>(bus, "b", clock);
        // The first heartbeats come after a second of real time; then they are taken.
        ASSERT_TRUE(runUntil(io, [&] { return bus.beating.size() == 2; }));
        runUntil(
            io, [] { return false; }, milliseconds(100));
    }
    // A daemon on `a` and a phone on `b` that has spoken to it.
    struct Talk {
        std::shared_ptr<TestConn> daemon, phone;
        std::uint32_t number = 0;   // the phone's number on its node
        std::uint32_t heardAs = 0;  // its number on the daemon's node
    };
    Talk talk(Node& a, Node& b, const std::string& text) {
        Talk t;
        t.daemon = a.daemon();
        auto [p, n] = b.phone();
        t.phone = p;
        t.number = n;
        EXPECT_TRUE(runUntil(io, [&] { return b.say(n, text); }));
        EXPECT_TRUE(runUntil(io, [&] {
            auto h = heard(*t.daemon);
            return !h.empty() && h.back().ends_with(":" + text);
        }));
        if (auto h = heard(*t.daemon); !h.empty())
            t.heardAs = static_cast<std::uint32_t>(std::stoul(h.back()));
        return t;
    }
};

// ---- Link streams alone ----

TEST(LinkStreams, FramesAreTakenInOrderAndAGapEndsTheConversation) {
    boost::asio::io_context io;
    // A clock far apart on each reading, so that no stream is ever busy here.
    Clock::time_point t = Clock::now();
    auto ticking = [&] { return t += seconds(1); };
    struct Case {
        const char* what;
        std::vector<int> delivered;  // which of the frames sent reach the receiver, in order
        std::vector<bool> taken;
        int lost;  // times the receiver ended the conversation
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, {true, true, true, true}, 0},
        {"a frame dropped", {0, 1, 3}, {true, true, false}, 1},
        {"a frame repeated", {0, 1, 1, 2}, {true, true, false, true}, 0},
        {"an earlier frame late", {0, 2, 1}, {true, false, false}, 1},
        {"the middle of an unknown stream", {1, 2}, {false, false}, 0},
        {"the first frame of an unknown stream", {0}, {true}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sent;
        LinkStreams a(io.get_executor(), "a",
                      {[&](const std::string&, const std::string& data) { sent.push_back(data); },
                       [](const std::string&, const std::string&) {}},
                      ticking);
        int lost = 0;
        LinkStreams b(io.get_executor(), "b",
                      {[](const std::string&, const std::string&) {},
                       [&](const std::string& node, const std::string& room) {
                           EXPECT_EQ(node, "a");
                           EXPECT_EQ(room, kRoom);
                           ++lost;
                       }},
                      ticking);
        for (int i = 0; i < 4; ++i)
            a.send(kRoom, "b", InboxKind::daemon, LinkKind::data, 1, "m" + std::to_string(i));
        ASSERT_EQ(sent.size(), 4u) << c.what;
        std::vector<bool> taken;
        for (int i : c.delivered) {
            auto f = decodeLinkFrame(sent[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(f) << c.what;
            taken.push_back(b.inOrder(kRoom, InboxKind::daemon, *f));
        }
        EXPECT_EQ(taken, c.taken) << c.what;
        EXPECT_EQ(lost, c.lost) << c.what;
    }
}

TEST(LinkStreams, ASenderThatForgetsItsStreamStartsOneTheReceiverTakes) {
    boost::asio::io_context io;
    Clock::time_point t = Clock::now();
    auto ticking = [&] { return t += seconds(1); };
    std::vector<std::string> sent;
    LinkStreams a(io.get_executor(), "a",
                  {[&](const std::string&, const std::string& data) { sent.push_back(data); },
                   [](const std::string&, const std::string&) {}},
                  ticking);
    LinkStreams b(io.get_executor(), "b",
                  {[](const std::string&, const std::string&) {},
                   [](const std::string&, const std::string&) { ADD_FAILURE() << "no gap"; }},
                  ticking);
    a.send(kRoom, "b", InboxKind::phone, LinkKind::data, 1, "one");
    a.send(kRoom, "b", InboxKind::phone, LinkKind::data, 1, "two");
    a.forgetOutgoing([](const LinkStreams::StreamKey&) { return true; });
    a.send(kRoom, "b", InboxKind::phone, LinkKind::data, 1, "three");
    ASSERT_EQ(sent.size(), 3u);
    auto first = decodeLinkFrame(sent[0]), renewed = decodeLinkFrame(sent[2]);
    ASSERT_TRUE(first && renewed);
    EXPECT_NE(first->stream, renewed->stream);
    EXPECT_EQ(renewed->seq, 1u);
    // The receiver knew the first stream; the second's first frame replaces it.
    EXPECT_TRUE(b.inOrder(kRoom, InboxKind::phone, *first));
    EXPECT_TRUE(b.inOrder(kRoom, InboxKind::phone, *renewed));
}

TEST(LinkStreams, ABusyDirectionSendsItsDataFramesTogetherAndInOrder) {
    boost::asio::io_context io;
    const Clock::time_point frozen = Clock::now();  // every frame within one window
    std::vector<std::string> sent;
    LinkStreams a(io.get_executor(), "a",
                  {[&](const std::string&, const std::string& data) { sent.push_back(data); },
                   [](const std::string&, const std::string&) {}},
                  [&] { return frozen; });
    for (int i = 0; i < 10; ++i)
        a.send(kRoom, "b", InboxKind::phone, LinkKind::data, 7, "m" + std::to_string(i));
    // The first frames of the window go at once; the rest wait for the window to end.
    EXPECT_EQ(sent.size(), kBusyFrames - 1);
    ASSERT_TRUE(runUntil(io, [&] { return sent.size() == kBusyFrames; }));
    a.send(kRoom, "b", InboxKind::phone, LinkKind::close, 7, "bye");
    std::vector<std::string> messages;
    std::uint32_t seq = 0;
    for (const auto& wire : sent) {
        auto f = decodeLinkFrame(wire);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->seq, ++seq);
        EXPECT_EQ(f->client, 7u);
        if (f->kind == LinkKind::batch) {
            for (auto m : f->batch)
                messages.emplace_back(m);
        } else {
            messages.emplace_back(f->payload);
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7",
                                                  "m8", "m9", "bye"}));
}

// ---- Node liveness alone ----

TEST(NodeLiveness, ASilentNodeIsDeadAndANodeBackUnderANewInstanceEndsItsConversations) {
    Clock::time_point now = Clock::now();
    std::vector<std::string> ended;
    NodeLiveness nodes(
        "a", "runA",
        [&](const std::string& node, const std::string& why) {
            ended.push_back(node + ": " + why);
        },
        [&] { return now; });
    nodes.connectedAgain();
    EXPECT_EQ(nodes.me().instance, "runA.1");
    const NodeInstance b1{"b", "runB.1"}, b2{"b", "runB.2"}, b3{"b", "other.1"};

    nodes.onHeartbeat(encodeNodeInstance(b1));
    EXPECT_TRUE(nodes.alive(b1));
    EXPECT_FALSE(nodes.alive(b2));
    // Back under a new connection of the same run, then restarted.
    nodes.onHeartbeat(encodeNodeInstance(b2));
    nodes.onHeartbeat(encodeNodeInstance(b3));
    EXPECT_EQ(ended, (std::vector<std::string>{"b: node reconnected", "b: node restarted"}));
    EXPECT_TRUE(nodes.alive(b3));

    // Silent for kNodeTimeout: dead, and its claims count for nothing.
    ended.clear();
    now += kNodeTimeout - seconds(1);
    nodes.forgetSilent();
    EXPECT_TRUE(ended.empty());
    now += seconds(1);
    nodes.forgetSilent();
    EXPECT_EQ(ended, (std::vector<std::string>{"b: node b silent"}));
    EXPECT_FALSE(nodes.alive(b3));

    // This node's own claims: of this run on any connection, alive only on the current one.
    nodes.lost();
    nodes.connectedAgain();
    EXPECT_TRUE(nodes.ours({"a", "runA.1"}));
    EXPECT_FALSE(nodes.ours({"a", "other.1"}));
    EXPECT_FALSE(nodes.alive({"a", "runA.1"}));
    EXPECT_TRUE(nodes.alive({"a", "runA.2"}));
}

// ---- Room claims alone ----

// Claims answered by nobody: these tests only feed the watcher's side.
class SilentBucket : public ClaimBucket {
  public:
    void claim(std::string, std::string, std::function<void(Result<std::uint64_t>)>) override {}
    void reclaim(std::string, std::string, std::string, std::uint64_t,
                 std::function<void(Result<std::uint64_t>)>) override {}
    void release(std::string, std::uint64_t, std::function<void(bool)>) override {}
};

TEST(RoomClaims, WherePushesGoIsForgottenOnceNobodyClaimsTheRoomForLong) {
    Clock::time_point now = Clock::now();
    RoomRegistry rooms;
    NodeLiveness nodes(
        "a", "runA", [](const std::string&, const std::string&) {}, [&] { return now; });
    nodes.connectedAgain();
    SilentBucket bucket;
    RoomClaims claims(rooms, nodes,
                      {[&]() -> ClaimBucket& { return bucket; }, [](const std::string&) {},
                       [](const std::string&) {}},
                      [&] { return now; });
    const std::string released(kRoomNameSize, 'x'), held(kRoomNameSize, 'y');
    claims.onClaim({released, encodeNodeInstance({"b", "runB.1"}), 1});
    claims.onClaim({held, encodeNodeInstance({"b", "runB.1"}), 2});
    claims.onClaim({released, "", 3});
    // Released, the room's pushes still go to the node that keeps its push key a while.
    EXPECT_EQ(claims.pushNode(released), "b");
    now += kPushKeyKeep;
    claims.forgetReleasedPushNodes();
    EXPECT_EQ(claims.pushNode(released), "b");
    now += minutes(2);
    claims.forgetReleasedPushNodes();
    EXPECT_EQ(claims.pushNode(released), std::nullopt);
    EXPECT_EQ(claims.pushNode(held), "b");
    EXPECT_EQ(claims.pushNodeCount(), 1u);
}

// ---- Whole nodes on the bus ----

TEST_F(Cluster, APhoneOnOneNodeTalksToADaemonOnAnother) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    auto t = talk(*a, *b, "hello");
    // The daemon answers; the phone of the other node gets it.
    auto remote = a->ctx.rooms.phone(kRoom, t.heardAs);
    ASSERT_NE(remote, nullptr);
    remote->send({true, "echo"});
    ASSERT_TRUE(runUntil(io, [&] { return !t.phone->got.empty(); }));
    EXPECT_EQ(t.phone->got[0].data, "echo");
}

TEST_F(Cluster, ADroppedFrameEndsTheConversationInsteadOfCorruptingIt) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    auto t = talk(*a, *b, "one");
    // The bus loses the next frame toward the daemon, as for a slow consumer.
    bool dropOne = true;
    bus.drop = [&](const std::string& subject, const std::string&) {
        if (!dropOne || subject != toDaemonSubject("a", kRoom)) return false;
        dropOne = false;
        return true;
    };
    ASSERT_TRUE(b->say(t.number, "two"));
    ASSERT_TRUE(b->say(t.number, "three"));
    // The daemon never hears a conversation with a hole in it: the phone leaves instead.
    const std::string from = std::to_string(t.heardAs) + ":";
    ASSERT_TRUE(runUntil(io, [&] { return hears(*t.daemon, leftMessage(t.heardAs)); }));
    EXPECT_FALSE(hears(*t.daemon, from + "two"));
    EXPECT_FALSE(hears(*t.daemon, from + "three"));
    EXPECT_TRUE(runUntil(io, [&] { return t.phone->closed(); }));
}

TEST_F(Cluster, TwoNodesClaimTheSameRoomAndTheOvertakenOneClosesItsDaemon) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    // Both authenticate in the same turn; the bucket takes a's claim first.
    auto first = a->daemon();
    auto second = b->daemon();
    ASSERT_TRUE(runUntil(io, [&] { return !first->closedWith.empty(); }));
    EXPECT_EQ(first->closedWith, "replaced by a new daemon");
    EXPECT_EQ(a->ctx.rooms.daemon(kRoom), nullptr);
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(decodeNodeInstance(bus.bucket[kRoom].value)->node, "b");
    // A phone on the overtaken node reaches the daemon that won.
    auto [p, n] = a->phone();
    ASSERT_TRUE(runUntil(io, [&] { return a->say(n, "hi"); }));
    EXPECT_TRUE(runUntil(io, [&] { return hears(*second, "1:hi"); }));
}

TEST_F(Cluster, AReleaseNeverRemovesANewerClaim) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    auto first = a->daemon();
    ASSERT_TRUE(runUntil(io, [&] { return bus.bucket.count(kRoom) != 0; }));
    ASSERT_TRUE(runUntil(io, [&] { return b->cluster->remoteDaemon(kRoom) != nullptr; }));
    // A daemon on b claims the room while a's daemon goes: a's release comes after b's claim.
    auto second = b->daemon();
    a->ctx.rooms.removeDaemon(kRoom, first);
    a->cluster->daemonGone(kRoom, first);
    ASSERT_TRUE(runUntil(io, [&] { return a->cluster->remoteDaemon(kRoom) != nullptr; }));
    runUntil(
        io, [] { return false; }, milliseconds(200));
    ASSERT_FALSE(bus.bucket[kRoom].value.empty());
    EXPECT_EQ(decodeNodeInstance(bus.bucket[kRoom].value)->node, "b");
    EXPECT_FALSE(second->closed());
}

TEST_F(Cluster, ANodeSilentForTheTimeoutIsDeadAndItsConversationsEnd) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    auto t = talk(*a, *b, "hello");
    a->link->die();
    now += kNodeTimeout;
    // At b's next heartbeat: its phone of a's daemon closes, and a's claim counts for nothing.
    ASSERT_TRUE(runUntil(io, [&] { return !t.phone->closedWith.empty(); }));
    EXPECT_EQ(t.phone->closedWith, "daemon left");
    EXPECT_EQ(b->cluster->remoteDaemon(kRoom), nullptr);
}

TEST_F(Cluster, ANodeBackUnderANewInstanceEndsItsConversationsOnTheOthers) {
    std::unique_ptr<Node> a, b;
    twoNodes(a, b);
    auto t = talk(*a, *b, "hello");
    // a loses the bus for a moment, far shorter than kNodeTimeout, and comes back.
    a->link->disconnect();
    a->link->connect();
    // a ended its side at once; b ends its side when it hears a's new instance.
    ASSERT_TRUE(runUntil(io, [&] { return hears(*t.daemon, leftMessage(t.heardAs)); }));
    ASSERT_TRUE(runUntil(io, [&] { return t.phone->closed(); }));
    // A new phone on b reaches the daemon again, claimed under a's new instance.
    auto [p, n] = b->phone();
    ASSERT_TRUE(runUntil(io, [&] { return b->say(n, "again"); }));
    EXPECT_TRUE(runUntil(io, [&] {
        auto h = heard(*t.daemon);
        return !h.empty() && h.back().ends_with(":again");
    }));
    EXPECT_EQ(decodeNodeInstance(bus.bucket[kRoom].value)->instance.back(), '2');
}

}  // namespace
}  // namespace ostrel::relay
