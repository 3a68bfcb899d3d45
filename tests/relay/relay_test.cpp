// The real ostrel-relay against scripted daemons and phones over real WebSockets, and real curl
// against its push endpoint.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "relay/push/web_push_crypto.h"
#include "tests/relay/relay_peers.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

TEST(RelayAuth, AcceptsOnlyTheRoomsKeyWithTheRightMac) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    DaemonKey other = newDaemonKey();
    struct Case {
        const char* name;
        std::function<std::string(const SeenChallenge&, const DaemonKey&, const std::string&)>
            answer;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"wrong mac",
         [](const SeenChallenge& c, const DaemonKey& k, const std::string& room) {
             SeenChallenge wrong = c;
             wrong.nonce.push_back(0);  // MAC over other bytes
             return answerFor(wrong, k, room).text;
         },
         "bad mac"},
        {"key of another room",
         [&](const SeenChallenge& c, const DaemonKey&, const std::string& room) {
             return answerFor(c, other, room).text;
         },
         "wrong room"},
        {"mac for another room name",
         [&](const SeenChallenge& c, const DaemonKey& k, const std::string&) {
             return answerFor(c, k, other.room).text;
         },
         "bad mac"},
        {"not json",
         [](const SeenChallenge&, const DaemonKey&, const std::string&) {
             return std::string("hello");
         },
         "expected auth"},
        {"type is not exactly auth",
         [](const SeenChallenge& c, const DaemonKey& k, const std::string& room) {
             std::string t = answerFor(c, k, room).text;
             return t.replace(t.find("\"auth\""), 6, "\"Auth\"");
         },
         "expected auth"},
        {"short key",
         [](const SeenChallenge& c, const DaemonKey& k, const std::string& room) {
             auto j = *jsonParse(answerFor(c, k, room).text);
             j["pub"] = base64url(Bytes(31, 7));
             return jsonDump(j);
         },
         "bad key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonKey key = newDaemonKey();
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.relay.port(), RelayFixture::roomTarget(key.room, "daemon")));
        auto m = ws.read();
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(m->binary);
        auto challenge = parseChallenge(m->data);
        ASSERT_TRUE(challenge.has_value()) << m->data;
        EXPECT_EQ(challenge->eph.size(), 32u);
        EXPECT_EQ(challenge->nonce.size(), 32u);
        ws.sendText(c.answer(*challenge, key, key.room));
        EXPECT_TRUE(ws.closedByPeer());
        EXPECT_TRUE(logHasLine(f.relay.process(), {"room " + key.room + ": daemon from 127.0.0.1:",
                                                   "rejected: " + std::string(c.reason)}));
        // A rejected daemon leaves no push key behind.
        std::string res = f.curl({"-X", "POST", "--data-binary", R"({"pub":"x","mac":"y","ts":1})",
                                  f.relay.httpURL("/push/" + key.room)});
        EXPECT_EQ(lastLine(res), "403");
    }

    // The right answer: the connection stays and the daemon is the room's.
    ScriptedDaemon d(f.relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(f.relay.waitForLog("room " + d.room() + ": daemon authenticated"));
    Phone p;
    ASSERT_TRUE(greets(p, f.relay.port(), d, "ping"));
    // Two challenges are never alike.
    WsClient a, b;
    ASSERT_TRUE(a.connect(f.relay.port(), RelayFixture::roomTarget(newDaemonKey().room, "daemon")));
    ASSERT_TRUE(b.connect(f.relay.port(), RelayFixture::roomTarget(newDaemonKey().room, "daemon")));
    auto ca = a.read(), cb = b.read();
    ASSERT_TRUE(ca && cb);
    EXPECT_NE(ca->data, cb->data);
}

TEST(RelayAuth, AnAnswerLaterThanTenSecondsIsRejected) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    DaemonKey key = newDaemonKey();
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.relay.port(), RelayFixture::roomTarget(key.room, "daemon")));
    auto m = ws.read();
    ASSERT_TRUE(m.has_value());
    auto challenge = parseChallenge(m->data);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_TRUE(ws.closedByPeer(20));
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"room " + key.room, "rejected: no answer within 10 s"}));
}

TEST(RelayRooms, NumbersPhonesAndForwardsBothWays) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port());

    // A phone that talks before its daemon is there is not heard.
    Phone early;
    ASSERT_TRUE(early.join(f.relay.port(), d.room()));
    early.ws.sendBinary("lost");
    ASSERT_TRUE(f.relay.waitForLog("client 1 joined"));

    ASSERT_TRUE(d.join());
    ASSERT_TRUE(f.relay.waitForLog("daemon authenticated"));
    Phone a, b;
    ASSERT_TRUE(a.join(f.relay.port(), d.room()));
    // A relay base URL ending in "/" makes "//room/…", which reaches the same room.
    ASSERT_TRUE(b.ws.connect(f.relay.port(), "//room/" + d.room() + "?role=client"));

    a.ws.sendText("text is not forwarded");
    a.ws.sendBinary("from-a");
    auto fa = nextFrame(d);
    ASSERT_TRUE(fa.has_value());
    EXPECT_EQ(fa->second, "from-a");
    b.ws.sendBinary(std::string("from-b\0\xff", 8));
    auto fb = nextFrame(d);
    ASSERT_TRUE(fb.has_value());
    EXPECT_EQ(fb->second, std::string("from-b\0\xff", 8));
    EXPECT_NE(fa->first, fb->first);
    early.ws.sendBinary("heard");
    auto fe = nextFrame(d);
    ASSERT_TRUE(fe.has_value());
    EXPECT_EQ(fe->second, "heard");
    EXPECT_NE(fe->first, fa->first);
    EXPECT_NE(fe->first, fb->first);

    // A phone's number stays the same for its connection.
    a.ws.sendBinary("again");
    auto fa2 = nextFrame(d);
    ASSERT_TRUE(fa2.has_value());
    EXPECT_EQ(fa2->first, fa->first);

    // Daemon to phones, without the number; nothing for unknown numbers or too short messages.
    EXPECT_TRUE(d.sendTo(fb->first, toBytes("to-b")));
    EXPECT_TRUE(d.sendTo(99999, toBytes("nobody")));
    EXPECT_TRUE(d.ws().sendBinary("abc"));
    EXPECT_TRUE(d.ws().sendText("{\"type\":\"whatever\"}"));
    EXPECT_TRUE(d.sendTo(fa->first, toBytes("to-a")));
    EXPECT_TRUE(d.sendTo(fa->first, Bytes{}));
    EXPECT_EQ(a.next(), "to-a");
    EXPECT_EQ(a.next(), "");
    EXPECT_EQ(b.next(), "to-b");
}

TEST(RelayRooms, APhoneThatAsksLearnsWhetherItsRoomHasADaemon) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port());
    const std::string absent = "{\"type\":\"presence\",\"daemon\":false}";
    const std::string present = "{\"type\":\"presence\",\"daemon\":true}";

    Phone p;
    ASSERT_TRUE(p.join(f.relay.port(), d.room()));
    ASSERT_TRUE(p.ws.sendText("{\"type\":\"presence\"}"));
    EXPECT_EQ(p.next(), absent);
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(f.relay.waitForLog("daemon authenticated"));
    // Member names match without regard to case; other text is still ignored and not forwarded.
    ASSERT_TRUE(p.ws.sendText("{\"Type\":\"presence\"}"));
    EXPECT_EQ(p.next(), present);
    ASSERT_TRUE(p.ws.sendText("{\"type\":\"Presence\"}"));
    ASSERT_TRUE(p.ws.sendText("presence"));
    ASSERT_TRUE(p.ws.sendBinary("frame"));
    auto frame = nextFrame(d);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->second, "frame");
    EXPECT_FALSE(p.next(0.5).has_value());  // no answer to the other texts
    // A phone that never asks gets nothing but its frames.
    Phone quiet;
    ASSERT_TRUE(quiet.join(f.relay.port(), d.room()));
    EXPECT_FALSE(quiet.next(0.5).has_value());
}

constexpr const char* kSubject = "mailto:ops@example.org";

// What a phone of a fresh room is answered when it asks for the relay's VAPID key and then
// whether its room has a daemon: the answers in the order they come, up to the presence answer
// (which the relay gives to every phone that asks).
std::vector<std::string> vapidThenPresence(unsigned short port) {
    Phone p;
    std::vector<std::string> got;
    if (!p.join(port, newDaemonKey().room) || !p.ws.sendText("{\"type\":\"vapid\"}") ||
        !p.ws.sendText("{\"type\":\"presence\"}")) {
        return got;
    }
    while (auto m = p.next()) {
        got.push_back(*m);
        if (m->find("presence") != std::string::npos) break;
    }
    return got;
}

const std::string kNoDaemon = "{\"type\":\"presence\",\"daemon\":false}";

// The relay's VAPID key, offered only by a relay that sends Web Push. Without a subject a phone
// that asks gets no key (it then says that this relay sends no notifications) and no key is made.
// With one, the key is made at its first start in its state directory (0700, the key 0600), is
// the same after a restart, and is told to a phone of any room that asks.
TEST(RelayRooms, APhoneThatAsksLearnsTheVapidKeyOfARelayThatSendsWebPushOnly) {
    RelayFixture f;
    const std::string state = f.env.home() + "/.local/state/ostrel-relay";
    ASSERT_TRUE(f.relay.start());
    EXPECT_EQ(vapidThenPresence(f.relay.port()), std::vector<std::string>{kNoDaemon});
    struct stat st {};
    EXPECT_NE(::stat((state + "/vapid-key.pem").c_str(), &st), 0);
    f.relay.stop();

    ASSERT_TRUE(f.relay.start({"--vapid-subject", kSubject}));
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((state + "/vapid-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto key = relay::p256FromPrivatePem(slurp(state + "/vapid-key.pem"));
    ASSERT_TRUE(key) << key.message();
    const std::string want =
        "{\"type\":\"vapid\",\"key\":\"" + base64url(*relay::p256PublicBytes(key->get())) + "\"}";

    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(vapidThenPresence(f.relay.port()), (std::vector<std::string>{want, kNoDaemon}));
        f.relay.stop();
        ASSERT_TRUE(f.relay.start({"--vapid-subject", kSubject}));
    }
}

// A tmpfs of one page mounted over a directory and filled, unmounted again at the end.
class FullDirectory {
  public:
    explicit FullDirectory(const std::string& dir) : dir_(dir) {
        ::mkdir(dir.c_str(), 0700);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k,mode=0700") == 0;
        if (!mounted_) return;
        std::string block(4096, 'f');
        std::FILE* out = std::fopen((dir + "/filler").c_str(), "wb");
        if (out != nullptr) {
            std::fwrite(block.data(), 1, block.size(), out);
            std::fclose(out);
        }
    }
    ~FullDirectory() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDirectory(const FullDirectory&) = delete;
    FullDirectory& operator=(const FullDirectory&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// A relay asked to send Web Push that cannot have its VAPID key runs on without Web Push, says so
// in one line and offers phones no key, instead of exiting (its phones would lose their
// computers over a feature they may not use); a key it cannot use is left as it is. A key file
// open to other users is made private first, with a line.
TEST(RelayWebPush, WithoutAUsableKeyTheRelayRunsWithoutWebPush) {
    TestEnv env;
    auto pem = [] {
        auto k = relay::p256Generate();
        return k ? *relay::p256PrivatePem(k->get()) : std::string();
    };
    struct Case {
        const char* name;
        // Prepares the case's directory: the state directory to give the relay, or nothing when
        // the case cannot be made here.
        std::function<std::optional<std::string>(const std::string& dir)> prepare;
        std::vector<std::string> line;  // the parts of the line the relay logs about its key
        bool offered;                   // whether a phone is offered the key
        std::string keyAfter;           // the key file's content afterwards, when it matters
        unsigned modeAfter;             // its mode afterwards, 0 when it does not matter
    };
    const std::string goodKey = pem();
    const std::string corrupt =
        "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    // A state directory holding a key file `content` with `mode`.
    auto withKey = [](const std::string& content, mode_t mode) {
        return [content, mode](const std::string& dir) -> std::optional<std::string> {
            const std::string state = dir + "/state";
            ::mkdir(state.c_str(), 0700);
            spit(state + "/vapid-key.pem", content);
            if (::chmod((state + "/vapid-key.pem").c_str(), mode) != 0) return std::nullopt;
            return state;
        };
    };
    std::unique_ptr<FullDirectory> full;
    const std::vector<Case> cases = {
        {"corrupt key",
         withKey(corrupt, 0600),
         {"web push off, phones are told that this relay sends no notifications: vapid key ",
          "vapid-key.pem is corrupt"},
         false,
         corrupt,
         0600},
        {"state directory that cannot be made",
         [](const std::string& dir) -> std::optional<std::string> {
             spit(dir + "/file", "a file where the state directory's parent belongs");
             return dir + "/file/state";
         },
         {"web push off, phones are told that this relay sends no notifications: state "
          "directory: "},
         false,
         "",
         0},
        {"full disk at the first start",
         [&](const std::string& dir) -> std::optional<std::string> {
             full = std::make_unique<FullDirectory>(dir + "/state");
             if (!full->mounted()) return std::nullopt;
             return dir + "/state";
         },
         {"web push off, phones are told that this relay sends no notifications: vapid key",
          "No space left on device"},
         false,
         "",
         0},
        {"key open to other users",
         withKey(goodKey, 0644),
         {"vapid key ",
          "vapid-key.pem was open to other users (mode 0644): made private (mode "
          "0600)"},
         true,
         goodKey,
         0600},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string dir = env.root() + "/case" + std::to_string(i);
        ::mkdir(dir.c_str(), 0700);
        const auto prepared = c.prepare(dir);
        if (!prepared) {
            std::printf("[ SKIPPED  ] %s: cannot be made here\n", c.name);
            continue;
        }
        const std::string state = *prepared;
        RelayFixture f;
        ASSERT_TRUE(f.relay.start({"--web", "none", "--state", state, "--vapid-subject", kSubject}))
            << f.relay.log();
        EXPECT_TRUE(logHasLine(f.relay.process(), c.line)) << f.relay.log();
        EXPECT_LE(countOf(f.relay.log(), "web push off"), 1u);
        const auto answers = vapidThenPresence(f.relay.port());  // once served, the start is logged
        EXPECT_EQ(countOf(f.relay.log(), "web push as "), c.offered ? 1u : 0u) << f.relay.log();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), kNoDaemon);
        EXPECT_EQ(answers.size(), c.offered ? 2u : 1u);
        if (!c.keyAfter.empty()) {
            EXPECT_EQ(slurp(state + "/vapid-key.pem"), c.keyAfter);
        }
        struct stat st {};
        if (c.modeAfter != 0 && ::stat((state + "/vapid-key.pem").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, c.modeAfter);
        }
        EXPECT_TRUE(f.relay.running());
        full.reset();
    }
}

TEST(RelayRooms, LeftWhenAPhoneGoesAndPhonesClosedWhenTheDaemonGoes) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port()), other(f.relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(other.join());
    Phone a, b, o;
    ASSERT_TRUE(a.join(f.relay.port(), d.room()));
    ASSERT_TRUE(b.join(f.relay.port(), d.room()));
    ASSERT_TRUE(o.join(f.relay.port(), other.room()));
    a.ws.sendBinary("a");
    b.ws.sendBinary("b");
    auto fa = nextFrame(d), fb = nextFrame(d);
    ASSERT_TRUE(fa && fb);

    a.ws.close();
    auto left = d.next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, fa->first);
    EXPECT_TRUE(f.relay.waitForLog("client " + std::to_string(fa->first) + " left"));

    // A new phone never gets the number of one still connected.
    Phone c;
    const auto cNumber = greets(c, f.relay.port(), d, "c");
    ASSERT_TRUE(cNumber.has_value());
    EXPECT_NE(*cNumber, fb->first);

    // The daemon goes: its phones are closed, the other room carries on.
    d.ws().close();
    EXPECT_TRUE(b.ws.closedByPeer());
    EXPECT_TRUE(c.ws.closedByPeer());
    EXPECT_TRUE(logHasLine(f.relay.process(),
                           {"room " + d.room() + ": daemon from", "left (2 phones closed)"}));
    // (nextFrame fails on a "left": the other daemon hears of no phone leaving its room.)
    o.ws.sendBinary("still here");
    auto fo = nextFrame(other);
    ASSERT_TRUE(fo.has_value());
    EXPECT_EQ(fo->second, "still here");

    // A new daemon of a room replaces the earlier one, whose phones are closed with it.
    ScriptedDaemon first(f.relay.port(), other.key());
    ASSERT_TRUE(first.join());
    EXPECT_TRUE(other.ws().closedByPeer());
    EXPECT_TRUE(o.ws.closedByPeer());
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"room " + first.room(), "replaced (1 phones closed)"}));
    Phone p;
    EXPECT_TRUE(talksWith(p, f.relay.port(), first, "to the new one", "back"));
}

// A phone closed with its daemon that does not answer the close stays connected until its socket
// goes. Meanwhile its room starts afresh, and a phone that joins it may be given the same number.
// The old phone's going must not take that one out of the room.
TEST(RelayRooms, APhoneGoingLateLeavesTheNewPhoneWithItsNumberInTheRoom) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port());
    ASSERT_TRUE(d.join());
    Phone old;
    const auto oldNumber = greets(old, f.relay.port(), d, "old");
    ASSERT_TRUE(oldNumber.has_value());

    d.ws().close();  // the old phone is sent a close, and reads nothing
    ASSERT_TRUE(logHasLine(f.relay.process(),
                           {"room " + d.room() + ": daemon from", "left (1 phones closed)"}));
    Phone fresh;
    ASSERT_TRUE(fresh.join(f.relay.port(), d.room()));
    ScriptedDaemon again(f.relay.port(), d.key());
    ASSERT_TRUE(again.join());
    fresh.ws.sendBinary("fresh");
    auto ff = nextFrame(again);
    ASSERT_TRUE(ff.has_value());
    ASSERT_EQ(ff->first, *oldNumber);  // the number was given again

    // The old phone's socket goes. A moment on loopback is enough for the relay to see it.
    const std::string leftLine = "client " + std::to_string(ff->first) + " left";
    old.ws.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countOf(f.relay.log(), leftLine), 0u) << f.relay.log();
    // (nextFrame fails on a "left".)
    fresh.ws.sendBinary("still here");
    auto fs = nextFrame(again);
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ(*fs, std::make_pair(ff->first, std::string("still here")));
    EXPECT_TRUE(again.sendTo(ff->first, toBytes("back")));
    EXPECT_EQ(fresh.next(), "back");
}

TEST(RelayRobustness, BadInputNeverReachesOtherRooms) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon calm(f.relay.port()), noisy(f.relay.port());
    ASSERT_TRUE(calm.join());
    ASSERT_TRUE(noisy.join());
    Phone calmPhone;
    ASSERT_TRUE(calmPhone.join(f.relay.port(), calm.room()));
    const std::string room = noisy.room();

    const std::string hugeBody = f.env.root() + "/huge";
    spit(hugeBody, std::string(300 * 1024, 'x'));
    struct HttpCase {
        const char* name;
        std::vector<std::string> args;
        const char* status;
    };
    const std::vector<HttpCase> http = {
        {"unknown path", {f.relay.httpURL("/nothing/here")}, "404"},
        {"room name too short", {f.relay.httpURL("/room/abc?role=client")}, "404"},
        {"room name with a bad character",
         {f.relay.httpURL("/room/" + room.substr(0, 21) + ".")},
         "404"},
        {"no upgrade", {f.relay.httpURL("/room/" + room + "?role=client")}, "400"},
        {"unknown role",
         {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
          "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
          f.relay.httpURL("/room/" + room + "?role=spy")},
         "400"},
        {"push with GET", {f.relay.httpURL("/push/" + room)}, "405"},
        {"huge push body",
         {"-X", "POST", "--data-binary", "@" + hugeBody, f.relay.httpURL("/push/" + room)},
         "413"},
    };
    for (const auto& c : http) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lastLine(f.curl(c.args)), c.status);
    }

    // Garbage instead of HTTP.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(f.relay.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string junk(5000, '\x01');
        junk += "\r\n\r\n";
        ASSERT_GT(::write(fd, junk.data(), junk.size()), 0);
        char buf[256];
        EXPECT_GT(::read(fd, buf, sizeof buf), 0);  // an answer, then the close
        ::close(fd);
    }

    // A phone sending a message over the size limit is dropped; its daemon hears that it left.
    Phone big;
    const auto bigNumber = greets(big, f.relay.port(), noisy, "hello");
    ASSERT_TRUE(bigNumber.has_value());
    big.ws.sendBinary(std::string(2 * 1024 * 1024, 'x'));
    EXPECT_TRUE(big.ws.closedByPeer());
    auto left = noisy.next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, *bigNumber);

    // Text and garbage from a daemon after it authenticated are ignored.
    EXPECT_TRUE(noisy.ws().sendText("\xff\xfe not json"));
    EXPECT_TRUE(noisy.ws().sendBinary("\x01"));

    calmPhone.ws.sendBinary("calm");
    auto fc = nextFrame(calm);
    ASSERT_TRUE(fc.has_value());
    EXPECT_EQ(fc->second, "calm");
    EXPECT_TRUE(calm.sendTo(fc->first, toBytes("fine")));
    EXPECT_EQ(calmPhone.next(), "fine");
    EXPECT_TRUE(f.relay.running());
}

TEST(RelayRobustness, APhoneThatStopsReadingIsClosedAndTheRoomCarriesOn) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port()), other(f.relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(other.join());
    Phone stuck, reader, elsewhere;
    ASSERT_TRUE(stuck.join(f.relay.port(), d.room()));
    ASSERT_TRUE(reader.join(f.relay.port(), d.room()));
    ASSERT_TRUE(elsewhere.join(f.relay.port(), other.room()));
    stuck.ws.sendBinary("s");
    reader.ws.sendBinary("r");
    auto fs = nextFrame(d), fr = nextFrame(d);
    ASSERT_TRUE(fs && fr);

    // Far more than the relay queues and the kernel buffers for a phone that never reads.
    const Bytes chunk(256 * 1024, 'o');
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(d.sendTo(fs->first, chunk));
        if (f.relay.log().find("too slow") != std::string::npos) break;
    }
    EXPECT_TRUE(f.relay.waitForLog("client " + std::to_string(fs->first) + " too slow, closed"));
    auto left = d.next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, fs->first);

    EXPECT_TRUE(d.sendTo(fr->first, toBytes("for the reader")));
    EXPECT_EQ(reader.next(), "for the reader");
    elsewhere.ws.sendBinary("other room");
    auto fo = nextFrame(other);
    ASSERT_TRUE(fo.has_value());
    EXPECT_EQ(fo->second, "other room");
}

TEST(RelayPush, SignedPushesAreAcceptedOthersRefused) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port()), other(f.relay.port());
    const std::string room = d.room();
    auto post = [&](const std::string& toRoom, const std::string& body) {
        return f.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                       f.relay.httpURL("/push/" + toRoom)});
    };
    const std::vector<std::string> tokens = {"tok-a", "tok-b"};

    // Before any daemon authenticated, the room has no key.
    std::string early =
        post(room, pushBody(Bytes(32, 1), room, d.key().pub, "t", "b", unixSeconds(), {}));
    EXPECT_EQ(lastLine(early), "403");
    EXPECT_NE(early.find("room has no authenticated daemon"), std::string::npos);

    ASSERT_TRUE(d.join());
    ASSERT_TRUE(other.join());
    ASSERT_TRUE(f.relay.waitForLog("room " + other.room() + ": daemon authenticated"));
    const Bytes key = d.pushKey();
    const std::int64_t now = unixSeconds();

    std::string ok =
        post(room, pushBody(key, room, d.key().pub, "Done <1>", "all & well\nok", now, tokens));
    EXPECT_EQ(lastLine(ok), "202") << f.relay.log();
    EXPECT_TRUE(f.relay.waitForLog("push for room " + room + ": \"Done <1>\" to 2 tokens"));
    auto logged = jsonParse(slurp(f.pushLog));
    ASSERT_TRUE(logged.has_value()) << slurp(f.pushLog);
    EXPECT_EQ(logged->value("room", ""), room);
    EXPECT_EQ(logged->value("title", ""), "Done <1>");
    EXPECT_EQ(logged->value("body", ""), "all & well\nok");
    EXPECT_EQ((*logged)["tokens"], Json(tokens));
    EXPECT_EQ(logged->value("ts", 0ll), now);

    struct Case {
        const char* name;
        std::string room;
        std::string body;
        const char* status;
        const char* reason;
    };
    std::string tsAsText = pushBody(key, room, d.key().pub, "t", "b", now, tokens);
    tsAsText.replace(tsAsText.find("\"ts\":"), std::string::npos,
                     "\"ts\":\"" + std::to_string(now) + "\"}");
    const std::vector<Case> cases = {
        {"mac over another title", room,
         [&] {
             auto j = *jsonParse(pushBody(key, room, d.key().pub, "t", "b", now, tokens));
             j["title"] = "T";
             return jsonDump(j);
         }(),
         "403", "bad mac"},
        {"mac under another key", room,
         pushBody(other.pushKey(), room, d.key().pub, "t", "b", now, tokens), "403", "bad mac"},
        {"stale ts", room, pushBody(key, room, d.key().pub, "t", "b", now - 400, tokens), "403",
         "stale timestamp"},
        {"ts far ahead", room, pushBody(key, room, d.key().pub, "t", "b", now + 400, tokens), "403",
         "stale timestamp"},
        {"key of another room", room,
         pushBody(other.pushKey(), room, other.key().pub, "t", "b", now, tokens), "403",
         "key does not belong to room"},
        {"posted to another room", other.room(),
         pushBody(key, room, d.key().pub, "t", "b", now, tokens), "403",
         "key does not belong to room"},
        {"not json", room, "title=x", "400", "malformed push request"},
        {"ts as text", room, tsAsText, "400", "malformed push request"},
        {"no mac", room, R"({"pub":"abc","ts":1,"title":"t","body":"b"})", "400",
         "malformed push request"},
        {"tokens not strings", room,
         [&] {
             auto j = *jsonParse(pushBody(key, room, d.key().pub, "t", "b", now, tokens));
             j["tokens"] = Json::array({1, 2});
             return jsonDump(j);
         }(),
         "400", "malformed push request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string res = post(c.room, c.body);
        EXPECT_EQ(lastLine(res), c.status);
        EXPECT_NE(res.find(c.reason), std::string::npos) << res;
    }
    // Only the accepted push was delivered.
    std::string lines = slurp(f.pushLog);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);

    // The key outlives the daemon's connection, and a new authentication replaces it.
    d.ws().close();
    ASSERT_TRUE(logHasLine(f.relay.process(),
                           {"room " + room + ": daemon from", "left (0 phones closed)"}));
    EXPECT_EQ(
        lastLine(post(room, pushBody(key, room, d.key().pub, "later", "b", unixSeconds(), tokens))),
        "202");
    ScriptedDaemon again(f.relay.port(), d.key());
    ASSERT_TRUE(again.join()) << f.relay.log();
    ASSERT_TRUE(eventually(
        [&] { return countOf(f.relay.log(), "room " + room + ": daemon authenticated") == 2; }));
    EXPECT_EQ(
        lastLine(post(room, pushBody(key, room, d.key().pub, "old", "b", unixSeconds(), tokens))),
        "403");
    EXPECT_EQ(lastLine(post(room, pushBody(again.pushKey(), room, d.key().pub, "new", "b",
                                           unixSeconds(), tokens))),
              "202");
}

// Two sessions of one daemon finishing in the same second make byte-identical pushes: the second
// is a duplicate, accepted and delivered once. A copy altered on the way (its MAC spelled
// otherwise, other tokens) is still refused as a replay, and a stale push stays refused however
// often it is posted.
TEST(RelayPush, IdenticalPushInTheWindowIsADuplicateAlteredCopiesAreRefused) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start());
    ScriptedDaemon d(f.relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(f.relay.waitForLog("room " + d.room() + ": daemon authenticated"));
    const std::string room = d.room();
    auto post = [&](const std::string& body) {
        return f.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                       f.relay.httpURL("/push/" + room)});
    };
    const std::int64_t now = unixSeconds();
    const std::string first = pushBody(d.pushKey(), room, d.key().pub, "t", "b", now, {"tok"});
    // The same 32 MAC bytes in other base64url text: the last character's two spare bits set.
    auto j = *jsonParse(first);
    std::string mac = j["mac"].get<std::string>();
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    mac.back() = alphabet[alphabet.find(mac.back()) | 1];
    j["mac"] = mac;
    const std::string respelled = jsonDump(j);
    ASSERT_NE(respelled, first);
    auto k = *jsonParse(first);
    k["tokens"] = Json::array({"tok", "someone-else"});
    const std::string otherTokens = jsonDump(k);
    const std::string stale =
        pushBody(d.pushKey(), room, d.key().pub, "stale", "b", now - 400, {"tok"});

    struct Case {
        const char* name;
        std::string body;
        const char* status;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"first", first, "202", "accepted"},
        {"identical, within the window", first, "202", "accepted"},
        {"same mac respelled", respelled, "403", "replayed request"},
        {"same mac, other tokens", otherTokens, "403", "replayed request"},
        {"same second, other body",
         pushBody(d.pushKey(), room, d.key().pub, "t2", "c", now, {"tok"}), "202", "accepted"},
        {"stale", stale, "403", "stale timestamp"},
        {"stale, again", stale, "403", "stale timestamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string res = post(c.body);
        EXPECT_EQ(lastLine(res), c.status) << res;
        EXPECT_NE(res.find(c.answer), std::string::npos) << res;
    }
    EXPECT_TRUE(logHasLine(f.relay.process(), {"push for room " + room +
                                               ": duplicate of \"t\" accepted, "
                                               "delivered once"}));
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"push for room " + room, "rejected: replayed request"}));

    // Two identical pushes at the same moment, on two connections: both accepted.
    const std::string both = pushBody(d.pushKey(), room, d.key().pub, "t3", "b", now, {"tok"});
    std::string res = f.curl({"-Z", "--parallel-immediate", "-X", "POST", "-H",
                              "Content-Type: application/json", "--data-binary", both,
                              f.relay.httpURL("/push/" + room), f.relay.httpURL("/push/" + room)});
    EXPECT_EQ(countOf(res, "\n202"), 2u) << res;
    EXPECT_TRUE(logHasLine(f.relay.process(),
                           {"push for room " + room + ": duplicate of \"t3\" accepted"}));

    // Each push was delivered once.
    std::string lines = slurp(f.pushLog);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    EXPECT_EQ(countOf(lines, "\"title\":\"t\""), 1u) << lines;
    EXPECT_EQ(countOf(lines, "\"title\":\"t3\""), 1u) << lines;
    EXPECT_EQ(countOf(f.relay.log(), ": \"t\" to 1 tokens"), 1u) << f.relay.log();
}

}  // namespace
}  // namespace ostrel::test
