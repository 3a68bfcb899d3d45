// Relay nodes joined by a real nats-server: rooms whose daemon and phones are on different nodes,
// one daemon per room across the nodes, pushes posted to any node, and NATS going away and back.
// Real ostrel-relay processes; daemons and phones scripted over real WebSockets; real curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "relay/cluster/cluster_wire.h"
#include "relay/cluster/nats_link.h"
#include "tests/relay/cluster_fixture.h"
#include "tests/relay/relay_peers.h"
#include "tests/support/tcp_forwarder.h"

namespace ostrel::test {
namespace {

// A push signed by the room's daemon, with the body every push of these tests has.
std::string donePush(const Bytes& key, const std::string& room, const Bytes& pub,
                     const std::string& title, std::int64_t ts,
                     const std::vector<std::string>& tokens) {
    return pushBody(key, room, pub, title, "done", ts, tokens);
}

// curl's answer: "BODY\nSTATUS".
std::string post(const RelayNode& node, const std::string& room, const std::string& body) {
    auto r =
        runCapture("/usr/bin/curl", {"-s", "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                                     body, node.relay.httpURL("/push/" + room)});
    return r ? r->output : "";
}

std::size_t lineCount(const std::string& path) {
    std::string s = slurp(path);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(RelayClusterWire, FramesAndSubjectsRoundTrip) {
    using namespace relay;
    struct Case {
        LinkKind kind;
        std::uint32_t client;
        std::string from;
        std::string payload;
    };
    const Case cases[] = {
        {LinkKind::data, 1, "node1", std::string("\0\xff keys", 7)},
        {LinkKind::left, 0xffffffffu, "relay.example.com:443", ""},
        {LinkKind::close, 7, std::string(255, 'n'), "daemon left"},
        {LinkKind::resume, 0, "", ""},
    };
    for (const auto& c : cases) {
        LinkFrame f;
        f.kind = c.kind;
        f.stream = 0x01020304;
        f.seq = 0xfffffffe;
        f.client = c.client;
        f.from = c.from;
        f.payload = c.payload;
        const std::string wire = encodeLinkFrame(f);
        auto back = decodeLinkFrame(wire);
        ASSERT_TRUE(back.has_value()) << c.from;
        EXPECT_EQ(back->kind, c.kind);
        EXPECT_EQ(back->stream, 0x01020304u);
        EXPECT_EQ(back->seq, 0xfffffffeu);
        EXPECT_EQ(back->client, c.client);
        EXPECT_EQ(back->from, c.from);
        EXPECT_EQ(std::string(back->payload), c.payload);
        // Cut anywhere inside its header or its sender's name, a frame is refused.
        for (std::size_t cut = 0; cut < kLinkFromOffset + c.from.size(); ++cut)
            EXPECT_FALSE(decodeLinkFrame(wire.substr(0, cut)).has_value()) << cut;
    }
    std::string unknown = encodeLinkFrame(LinkFrame{});
    unknown[kLinkKindOffset] = 9;
    EXPECT_FALSE(decodeLinkFrame(unknown).has_value());

    // A batch gives back its messages in order, empty ones included; one whose lengths do not
    // fill its payload exactly is refused whole.
    std::string messages;
    std::set<std::size_t> ends;  // where a whole number of messages ends
    for (std::string_view m : {std::string_view("first"), std::string_view(""),
                               std::string_view("\0\xff", 2), std::string_view("last")}) {
        appendToBatch(messages, m);
        ends.insert(messages.size());
    }
    LinkFrame batch;
    batch.kind = LinkKind::batch;
    batch.from = "node2";
    batch.payload = messages;
    const std::string batchWire = encodeLinkFrame(batch);
    auto decoded = decodeLinkFrame(batchWire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->batch,
              (std::vector<std::string_view>{"first", "", std::string_view("\0\xff", 2), "last"}));
    for (std::size_t cut = 1; cut < messages.size(); ++cut) {
        batch.payload = std::string_view(messages).substr(0, cut);
        const bool whole = splitBatch(batch.payload).has_value();
        EXPECT_EQ(decodeLinkFrame(encodeLinkFrame(batch)).has_value(), whole) << cut;
        EXPECT_EQ(whole, ends.count(cut) == 1) << cut;
    }

    // A node's name may hold dots; its subjects keep one token for it.
    const std::string node = "relay.example.com:443", room = "abcdefghijklmnopqrstuv";
    auto d = parseInboxSubject(node, toDaemonSubject(node, room));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->kind, InboxKind::daemon);
    EXPECT_EQ(d->room, room);
    EXPECT_EQ(parseInboxSubject(node, pushSubject(node, room))->kind, InboxKind::push);
    EXPECT_FALSE(parseInboxSubject("other", toPhoneSubject(node, room)).has_value());
    const std::string toPhone = toPhoneSubject(node, room);
    EXPECT_EQ(std::count(toPhone.begin(), toPhone.end(), '.'), 4);

    EXPECT_EQ(decodeNodeInstance(encodeNodeInstance({"n.1", "abc"})), (NodeInstance{"n.1", "abc"}));
    EXPECT_FALSE(decodeNodeInstance("").has_value());
    EXPECT_FALSE(decodeNodeInstance("node-only").has_value());
    EXPECT_EQ(decodePushReply(encodePushReply(403, "replayed request\n"))->second,
              "replayed request\n");
    EXPECT_FALSE(decodePushReply("ok\n").has_value());
    EXPECT_FALSE(decodePushReply("99\n").has_value());
}

// Sequence numbers between nodes, read as serial numbers, and streams taken only from their start.
TEST(RelayClusterWire, FramesAreTakenInOrderFromTheStartOfTheirStream) {
    using relay::FrameOrder;
    struct Case {
        relay::StreamPosition known;
        std::uint32_t stream, seq;
        FrameOrder order;
        std::uint32_t missing;  // for a gap
    };
    const Case cases[] = {
        {{0, 0}, 5, 1, FrameOrder::start, 0},
        {{0, 0}, 5, 7, FrameOrder::unstarted, 0},
        {{0, 0}, 0, 1, FrameOrder::unstarted, 0},  // no stream is numbered 0
        {{5, 7}, 5, 8, FrameOrder::next, 0},
        {{5, 7}, 5, 7, FrameOrder::old, 0},  // a repeat is not four billion lost frames
        {{5, 7}, 5, 3, FrameOrder::old, 0},
        {{5, 7}, 5, 10, FrameOrder::gap, 2},
        {{5, 0xffffffff}, 5, 0, FrameOrder::next, 0},  // across the wrap
        {{5, 0xfffffffe}, 5, 1, FrameOrder::gap, 2},
        {{5, 2}, 5, 0xffffffff, FrameOrder::old, 0},
        {{5, 7}, 6, 1, FrameOrder::start, 0},  // its sender started afresh
        {{5, 7}, 6, 8, FrameOrder::unstarted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.known.stream) + "/" + std::to_string(c.known.seq) + " then " +
                     std::to_string(c.stream) + "/" + std::to_string(c.seq));
        EXPECT_EQ(relay::frameOrder(c.known, c.stream, c.seq), c.order);
        if (c.order == FrameOrder::gap) {
            EXPECT_EQ(relay::framesMissing(c.known.seq, c.seq), c.missing);
        }
    }
}

// A NATS URL in a log line keeps its user and hides its password, or the token in its place.
TEST(RelayNatsSecurity, UrlsAreLoggedWithoutTheirPasswords) {
    const std::pair<const char*, const char*> cases[] = {
        {"nats://relay:s3cret@n1:4222", "nats://relay:***@n1:4222"},
        {"tls://s3cret-token@n1:4222", "tls://***@n1:4222"},
        {"nats://relay:p@ss:word@n1:4222", "nats://relay:***@n1:4222"},
        {"nats://n1:4222", "nats://n1:4222"},
        {"nats://n1:4222/a@b", "nats://n1:4222/a@b"},
    };
    for (const auto& [url, logged] : cases) {
        EXPECT_EQ(relay::maskedNatsUrl(url), logged);
        EXPECT_EQ(relay::natsUrlHasCredentials(url), std::string(url) != logged) << url;
    }
}

// The daemon on node 1, phones on nodes 2 and 3: numbered, forwarded both ways in order, told
// "left", and closed when their daemon goes.
TEST(RelayCluster, ARoomSpansNodes) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(3));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    Phone a, b, local;
    ASSERT_TRUE(a.join(c.node(3).relay.port(), d.room()));
    ASSERT_TRUE(b.join(c.node(2).relay.port(), d.room()));
    ASSERT_TRUE(local.join(c.node(1).relay.port(), d.room()));
    ASSERT_TRUE(seesDaemon(a));
    ASSERT_TRUE(seesDaemon(b));

    // Many frames in a row keep their order across the nodes.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(a.ws.sendBinary("a" + std::to_string(i)));
    std::uint32_t na = 0;
    for (int i = 0; i < 200; ++i) {
        auto f = nextFrame(d);
        ASSERT_TRUE(f.has_value()) << i;
        EXPECT_EQ(f->second, "a" + std::to_string(i));
        if (i == 0) na = f->first;
        EXPECT_EQ(f->first, na);
    }
    b.ws.sendBinary("b");
    local.ws.sendBinary("local");
    auto fb = nextFrame(d), fl = nextFrame(d);
    ASSERT_TRUE(fb && fl);
    std::map<std::string, std::uint32_t> numbers{{fb->second, fb->first}, {fl->second, fl->first}};
    EXPECT_EQ(numbers.size(), 2u);
    EXPECT_NE(numbers["b"], na);
    EXPECT_NE(numbers["local"], na);
    EXPECT_NE(numbers["b"], numbers["local"]);
    EXPECT_TRUE(logHasLine(c.node(1).relay.process(),
                           {"client " + std::to_string(na) + " joined from node node3"}));

    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(d.sendTo(na, toBytes("to-a" + std::to_string(i))));
    EXPECT_TRUE(d.sendTo(numbers["b"], toBytes("to-b")));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a.next(), "to-a" + std::to_string(i));
    EXPECT_EQ(b.next(), "to-b");

    // A phone of node 3 leaves: the daemon on node 1 hears "left" with its number.
    a.ws.close();
    auto left = d.next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, na);

    // Node 3 has nobody in the room for a while (and forgets what it knew of it); a phone that
    // comes back there talks with the daemon as the first one did.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Phone again;
    ASSERT_TRUE(talksWith(again, c.node(3).relay.port(), d, "again", "welcome back"));

    // The daemon goes: its phones on every node are closed.
    d.ws().close();
    EXPECT_TRUE(again.ws.closedByPeer());
    EXPECT_TRUE(b.ws.closedByPeer());
    EXPECT_TRUE(local.ws.closedByPeer());
}

// A second daemon for the room on node 2 replaces the first on node 1, as on one relay; the
// first one's phones, on any node, are closed with it.
TEST(RelayCluster, ASecondDaemonOnAnotherNodeReplacesTheFirst) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(3));
    ScriptedDaemon first(c.node(1).relay.port());
    ASSERT_TRUE(first.join());
    Phone p;
    ASSERT_TRUE(greets(p, c.node(3).relay.port(), first, "hello"));

    ScriptedDaemon second(c.node(2).relay.port(), first.key());
    ASSERT_TRUE(second.join());
    EXPECT_TRUE(first.ws().closedByPeer());
    EXPECT_TRUE(p.ws.closedByPeer());
    EXPECT_TRUE(logHasLine(c.node(1).relay.process(),
                           {"room " + first.room(), "replaced by a daemon on node node2"}));

    Phone q;
    EXPECT_TRUE(talksWith(q, c.node(3).relay.port(), second, "to the new one", "back"));
}

// A push posted to a node other than the daemon's is verified by the daemon's node with the
// room's push key and its replay memory: delivered once wherever the copies are posted.
TEST(RelayCluster, APushPostedToAnyNodeIsVerifiedAndDeliveredOnce) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(3));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    Phone p;
    ASSERT_TRUE(p.join(c.node(2).relay.port(), d.room()));
    ASSERT_TRUE(seesDaemon(p));  // node 2 knows where the room's daemon is

    const std::int64_t ts = unixSeconds();
    const std::string push = donePush(d.pushKey(), d.room(), d.key().pub, "Done", ts, {"tok"});
    EXPECT_EQ(post(c.node(2), d.room(), push), "accepted\n\n202");
    EXPECT_TRUE(eventually([&] { return lineCount(c.node(1).pushLog) == 1; }));
    // The same bytes at node 3: a duplicate, accepted and not delivered again.
    EXPECT_EQ(post(c.node(3), d.room(), push), "accepted\n\n202");
    // Altered on the way (other tokens under the same MAC): a replay, refused.
    const std::string altered =
        donePush(d.pushKey(), d.room(), d.key().pub, "Done", ts, {"tok", "other"});
    EXPECT_EQ(post(c.node(3), d.room(), altered), "replayed request\n\n403");
    // Signed with another key: refused by the room's node.
    const std::string forged =
        donePush(newDaemonKey().pub, d.room(), d.key().pub, "Done", ts + 1, {"tok"});
    EXPECT_EQ(post(c.node(2), d.room(), forged), "bad mac\n\n403");
    EXPECT_EQ(lineCount(c.node(1).pushLog), 1u);
    EXPECT_EQ(lineCount(c.node(2).pushLog), 0u);
    EXPECT_EQ(lineCount(c.node(3).pushLog), 0u);
    EXPECT_TRUE(logHasLine(c.node(2).relay.process(),
                           {"push for room " + d.room(), "handed to node node1: 202"}));
}

// NATS stops and starts again: a room whose daemon and phone share a node keeps working
// throughout; a room split across nodes hears "left", its phone is closed, and it works again
// once NATS is back.
TEST(RelayCluster, NatsLostAndBack) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(2));
    ScriptedDaemon together(c.node(1).relay.port()), split(c.node(1).relay.port());
    ASSERT_TRUE(together.join());
    ASSERT_TRUE(split.join());
    Phone near, far;
    ASSERT_TRUE(near.join(c.node(1).relay.port(), together.room()));
    const auto farNumber = greets(far, c.node(2).relay.port(), split, "before");
    ASSERT_TRUE(farNumber.has_value());

    const auto roundTrip = [&](const std::string& text) {
        if (!near.ws.sendBinary(text)) return false;
        auto f = nextFrame(together);
        if (!f || f->second != text) return false;
        if (!together.sendTo(f->first, toBytes("re:" + text))) return false;
        return near.next() == "re:" + text;
    };
    ASSERT_TRUE(roundTrip("one"));

    c.nats.stop();
    EXPECT_TRUE(c.node(1).relay.waitForLog("nats: connection lost"));
    auto left = split.next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, *farNumber);
    EXPECT_TRUE(far.ws.closedByPeer());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(roundTrip("while away " + std::to_string(i)));

    // Both nodes connect again and each hears the other's heartbeat.
    const std::size_t mark1 = c.node(1).relay.log().size(), mark2 = c.node(2).relay.log().size();
    ASSERT_TRUE(c.nats.start());
    const auto seen = [&](int node, const std::string& text) {
        const std::size_t mark = node == 1 ? mark1 : mark2;
        return eventually(
            [&] { return c.node(node).relay.log().find(text, mark) != std::string::npos; }, 20);
    };
    ASSERT_TRUE(seen(1, "nats: connected as node node1"));
    ASSERT_TRUE(seen(2, "nats: connected as node node2"));
    ASSERT_TRUE(seen(1, "nats: node node2 is up")) << c.node(1).relay.log() << "\n----\n"
                                                   << c.node(2).relay.log();
    ASSERT_TRUE(seen(2, "nats: node node1 is up")) << c.node(1).relay.log() << "\n----\n"
                                                   << c.node(2).relay.log();
    EXPECT_TRUE(roundTrip("after"));
    Phone again;
    EXPECT_TRUE(talksWith(again, c.node(2).relay.port(), split, "back", "welcome back"))
        << c.node(1).relay.log() << "\n----\n"
        << c.node(2).relay.log();
}

// Backpressure across nodes: a phone on node 2 that reads slowly gets everything, in order, while
// the daemon on node 1 waits for it; one that stops reading is cut off and its daemon told "left",
// and the other phone of the room carries on.
TEST(RelayCluster, SlowPhonesOnAnotherNodeAreWaitedForOrCutOff) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(2));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    Phone stuck, slow;
    const auto stuckNumber = greets(stuck, c.node(2).relay.port(), d, "s");
    const auto slowNumber = greets(slow, c.node(2).relay.port(), d, "r");
    ASSERT_TRUE(stuckNumber && slowNumber);
    const std::uint32_t ns = *stuckNumber, nr = *slowNumber;

    // 32 MiB for the slow reader, far more than every queue on the way holds: it all arrives,
    // in order, because the daemon's side waits while node 2 says "pause".
    const int chunks = 128;
    std::thread writer([&] {
        for (int i = 0; i < chunks; ++i) {
            Bytes chunk(256 * 1024, static_cast<std::uint8_t>('a' + i % 26));
            if (!d.sendTo(nr, chunk)) return;
        }
    });
    std::size_t got = 0;
    int index = 0;
    bool ordered = true;
    while (got < static_cast<std::size_t>(chunks) * 256 * 1024) {
        auto m = slow.next(20);
        if (!m) break;
        for (char ch : *m) {
            if (ch != static_cast<char>('a' + (index / (256 * 1024)) % 26)) ordered = false;
            ++index;
        }
        got += m->size();
        if (index % (4 * 1024 * 1024) < 256 * 1024)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writer.join();
    EXPECT_EQ(got, static_cast<std::size_t>(chunks) * 256 * 1024);
    EXPECT_TRUE(ordered);

    // The phone that never reads: cut off on its node, and its daemon hears that it left.
    const Bytes chunk(256 * 1024, 'o');
    for (int i = 0; i < 128; ++i) {
        if (!d.sendTo(ns, chunk)) break;
        if (c.node(1).relay.log().find("too slow") != std::string::npos ||
            c.node(2).relay.log().find("too slow") != std::string::npos) {
            break;
        }
    }
    EXPECT_TRUE(eventually(
        [&] {
            return (c.node(1).relay.log() + c.node(2).relay.log()).find("too slow, closed") !=
                   std::string::npos;
        },
        20));
    bool heardLeft = false;
    for (int i = 0; i < 50 && !heardLeft; ++i) {
        auto m = d.next(10);
        if (!m) break;
        heardLeft = m->left && m->client == ns;
    }
    EXPECT_TRUE(heardLeft);
    EXPECT_TRUE(d.sendTo(nr, toBytes("still here")));
    EXPECT_EQ(slow.next(), "still here");
}

// A node that dies: the daemons of the other nodes hear that its phones left.
TEST(RelayCluster, ANodeThatDiesLeavesItsRooms) {
    ClusterFixture c;
    ASSERT_TRUE(c.start(2));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    Phone p;
    const auto client = greets(p, c.node(2).relay.port(), d, "hi");
    ASSERT_TRUE(client.has_value());

    c.node(2).relay.stop();
    auto left = d.next(15);
    ASSERT_TRUE(left.has_value()) << c.node(1).relay.log();
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, *client);
    EXPECT_TRUE(logHasLine(c.node(1).relay.process(), {"nats: node node2 silent"}));
}

// Node 1 connected to NATS directly, node 2 through `blip`, which can cut its connection.
bool startWithNode2Through(ClusterFixture& c, TcpForwarder& blip) {
    if (!c.start(1)) return false;
    RelayNode second("node2", c.env.root());
    second.natsURL = "nats://127.0.0.1:" + std::to_string(blip.port());
    c.nodes.push_back(std::move(second));
    return c.startNode(c.node(2));
}

// Writes `chunks` binary messages of 256 KiB filled with `fill` on its own thread, counting what
// was written, until one fails.
struct Flood {
    static constexpr std::size_t kChunk = 256 * 1024;
    std::atomic<std::size_t> written{0};
    std::thread thread;
    Flood(WsClient& ws, int chunks, char fill) {
        thread = std::thread([this, &ws, chunks, fill] {
            const std::string chunk(kChunk, fill);
            for (int i = 0; i < chunks && ws.sendBinary(chunk); ++i)
                written += kChunk;
        });
    }
    ~Flood() {
        if (thread.joinable()) thread.join();
    }
    // What was written once the writer stopped getting on (blocked), or ended.
    std::size_t whenStalled(double seconds = 30) {
        std::size_t seen = written;
        auto still = std::chrono::steady_clock::now();
        const auto end = still + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end &&
               std::chrono::steady_clock::now() - still < std::chrono::milliseconds(1500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (written != seen) {
                seen = written;
                still = std::chrono::steady_clock::now();
            }
        }
        return seen;
    }
};

// JetStream comes to the NATS server only after the nodes connected (still starting, or its
// leader moving in a NATS cluster): without a reconnection, the nodes open the claims bucket and
// write the claim that failed meanwhile, so the daemon that joined then is found from the other
// node.
TEST(RelayCluster, AClaimNotWrittenIsWrittenOnceJetStreamAnswers) {
    ClusterFixture c;
    ASSERT_TRUE(c.nats.start(false));
    ASSERT_TRUE(c.startNodes(2));
    ASSERT_TRUE(logHasLine(c.node(1).relay.process(), {"the claims bucket is not available"}));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(logHasLine(c.node(1).relay.process(), {"room " + d.room(), "claim not written"}));
    Phone p;
    ASSERT_TRUE(p.join(c.node(2).relay.port(), d.room()));
    ASSERT_TRUE(p.ws.sendText("{\"type\":\"presence\"}"));
    EXPECT_EQ(p.next(), "{\"type\":\"presence\",\"daemon\":false}");

    ASSERT_TRUE(c.nats.enableJetStream());
    EXPECT_TRUE(seesDaemon(p, 30)) << c.node(1).relay.log() << "\n----\n" << c.node(2).relay.log();
    ASSERT_TRUE(p.ws.sendBinary("hello"));
    auto f = nextFrame(d);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->second, "hello");
    for (int i : {1, 2}) {
        EXPECT_TRUE(logHasLine(c.node(i).relay.process(), {"nats: claims bucket open"}));
        EXPECT_EQ(c.node(i).relay.log().find("nats: connection lost"), std::string::npos);
    }
}

// One node's connection to NATS breaks for a moment (a NATS server restarted under it, a network
// blip): it ends its conversations with the other nodes, and is back long before they would take
// it for dead. They end their side too, so that no phone is left talking to a daemon that heard
// it leave, and no daemon keeps a phone that is gone. Then both rooms work again.
TEST(RelayCluster, ANodeBackOnNatsAfterAMomentEndsItsConversationsOnTheOthers) {
    ClusterFixture c;
    TcpForwarder blip(c.nats.port);
    ASSERT_TRUE(startWithNode2Through(c, blip));

    // Room X: daemon on node 2, phone on node 1. Room Y: daemon on node 1, phone on node 2.
    ScriptedDaemon dx(c.node(2).relay.port()), dy(c.node(1).relay.port());
    ASSERT_TRUE(dx.join());
    ASSERT_TRUE(dy.join());
    Phone px, py;
    const auto nx = greets(px, c.node(1).relay.port(), dx, "x");
    const auto ny = greets(py, c.node(2).relay.port(), dy, "y");
    ASSERT_TRUE(nx && ny);

    const std::size_t mark1 = c.node(1).relay.log().size(), mark2 = c.node(2).relay.log().size();
    blip.cut();
    ASSERT_TRUE(c.node(2).relay.waitForLog("nats: connection lost"));
    ASSERT_TRUE(eventually([&] {
        return c.node(2).relay.log().find("nats: connected as node node2", mark2) !=
               std::string::npos;
    }));
    // Node 2's side, as when NATS itself goes.
    auto leftX = dx.next();
    ASSERT_TRUE(leftX.has_value());
    EXPECT_TRUE(leftX->left);
    EXPECT_EQ(leftX->client, *nx);
    EXPECT_TRUE(py.ws.closedByPeer());
    // Node 1's side: it never heard node 2 fall silent, and ends its conversations all the same.
    EXPECT_TRUE(px.ws.closedByPeer()) << c.node(1).relay.log();
    auto leftY = dy.next();
    ASSERT_TRUE(leftY.has_value()) << c.node(1).relay.log();
    EXPECT_TRUE(leftY->left);
    EXPECT_EQ(leftY->client, *ny);
    const std::string log1 = c.node(1).relay.log().substr(mark1);
    EXPECT_EQ(log1.find("silent"), std::string::npos) << log1;

    // Phones that come back talk with both daemons again, in both directions.
    const auto roundTrip = [](unsigned short port, ScriptedDaemon& d) {
        Phone p;
        return talksWith(p, port, d, "again", "back");
    };
    EXPECT_TRUE(roundTrip(c.node(1).relay.port(), dx)) << c.node(1).relay.log() << "\n----\n"
                                                       << c.node(2).relay.log();
    EXPECT_TRUE(roundTrip(c.node(2).relay.port(), dy)) << c.node(1).relay.log() << "\n----\n"
                                                       << c.node(2).relay.log();
}

// A daemon that stops reading holds back the phones of another node ("pause"). That node then
// connects to NATS again, ending its conversations, and a new phone of it starts to write: the
// daemon's node, still waiting for its daemon, tells the new phone's node to pause too, so what
// the daemon's node holds stays bounded; once the daemon reads again, all of it arrives.
TEST(RelayCluster, APhoneOfANodeBackOnNatsIsStillHeldBackByADaemonThatDoesNotRead) {
    ClusterFixture c;
    TcpForwarder blip(c.nats.port);
    ASSERT_TRUE(startWithNode2Through(c, blip));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    constexpr int kChunks = 256;  // 64 MiB, far more than every buffer on the way holds
    constexpr std::size_t kAll = kChunks * Flood::kChunk;

    Phone first, second;
    std::unique_ptr<Flood> firstFlood, secondFlood;
    // Whatever happens, node 2 goes before the writers are waited for: a writer blocked on it
    // then fails.
    struct KillFirst {
        RelayProcess& node;
        ~KillFirst() { node.stop(); }
    } killFirst{c.node(2).relay};

    ASSERT_TRUE(first.join(c.node(2).relay.port(), d.room()));
    ASSERT_TRUE(seesDaemon(first));
    firstFlood = std::make_unique<Flood>(first.ws, kChunks, '1');
    ASSERT_LT(firstFlood->whenStalled(), kAll) << "the daemon's node never paused the phone";

    const std::size_t mark1 = c.node(1).relay.log().size();
    blip.cut();
    ASSERT_TRUE(eventually([&] {
        return c.node(1).relay.log().find("node reconnected", mark1) != std::string::npos;
    })) << c.node(1).relay.log();

    ASSERT_TRUE(second.join(c.node(2).relay.port(), d.room()));
    ASSERT_TRUE(seesDaemon(second));
    secondFlood = std::make_unique<Flood>(second.ws, kChunks, '2');
    // Bounded by the daemon's node's limit and the sockets' buffers, not by the flood.
    EXPECT_LT(secondFlood->whenStalled(), kAll * 3 / 4) << "the new phone was never paused";

    // The daemon reads again: every byte of the new phone arrives.
    std::size_t got = 0;
    while (got < kAll) {
        auto m = d.next(20);
        if (!m) break;
        if (!m->frame.empty() && m->frame[0] == '2') got += m->frame.size();
    }
    EXPECT_EQ(got, kAll) << c.node(1).relay.log() << "\n----\n" << c.node(2).relay.log();
}

}  // namespace
}  // namespace ostrel::test
