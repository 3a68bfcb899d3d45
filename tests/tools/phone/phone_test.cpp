// The real ostrel-phone through the real ostrel-relay against a daemon side scripted with the e2e
// library: pairing, the handshake, data frames and the commands built on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <set>

#include "daemon/e2e/handshake.h"
#include "daemon/e2e/pairing.h"
#include "daemon/platform/base/random.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/os/fs.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

std::string makeLink(const std::string& relay, const std::string& name, const Bytes& dPub,
                     const Bytes& secret, std::int64_t exp, int version = 1) {
    Json j = Json::object();
    j["v"] = version;
    j["r"] = relay;
    j["n"] = name;
    j["d"] = base64url(dPub);
    j["s"] = base64url(secret);
    j["exp"] = exp;
    return "ostrel://pair?p=" + base64url(jsonDump(j));
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One phone that completed a handshake with the scripted daemon.
struct Peer {
    std::uint32_t client = 0;
    std::unique_ptr<session> sess;
    Bytes phonePub;
};

struct PhoneFixture {
    RelayFixture f;
    std::string state = f.env.root() + "/phone-state";
    std::unique_ptr<ScriptedDaemon> daemon;
    Bytes secret = *secureRandom(32);

    bool start() {
        if (!f.relay.start()) return false;
        daemon = std::make_unique<ScriptedDaemon>(f.relay.port());
        return daemon->join() && f.relay.waitForLog("daemon authenticated");
    }

    std::unique_ptr<ChildProcess> phone(std::vector<std::string> args,
                                        const std::string& stdinText = "",
                                        std::vector<std::string> env = {}) {
        args.insert(args.begin(), {"--state", state});
        return std::make_unique<ChildProcess>(binPath("ostrel-phone"), args, f.env.root(), env,
                                              stdinText);
    }

    std::string link(std::int64_t exp = unixSeconds() + 600) const {
        return makeLink(f.relay.url(), "link-name", daemon->key().pub, secret, exp);
    }

    // Answers the next pair request; the phone's key.
    std::optional<Bytes> answerPair(const std::string& name = "testbox") {
        auto m = daemon->next();
        if (!m || m->left) return std::nullopt;
        auto phoneKey = openPairRequest(secret, daemon->key().pub, m->frame);
        if (!phoneKey) return std::nullopt;
        daemon->sendTo(m->client, makePairAck(secret, *phoneKey, name));
        return *phoneKey;
    }

    // Pairs a phone through the real command; its key.
    Bytes pair() {
        auto p = phone({"pair", link()});
        auto key = answerPair();
        EXPECT_EQ(p->wait(), 0) << p->err();
        EXPECT_TRUE(key.has_value());
        auto left = daemon->next();
        EXPECT_TRUE(left && left->left);
        return key.value_or(Bytes{});
    }

    // Answers the next hs1 when the phone key is one of `authorized`.
    std::optional<Peer> answerHandshake(const std::set<std::string>& authorized) {
        auto m = daemon->next();
        if (!m || m->left) return std::nullopt;
        auto hs = daemonHandshake(
            daemon->key().priv, daemon->key().pub,
            [&](const Bytes& k) { return authorized.count(base64url(k)) != 0; }, m->frame);
        if (!hs) return std::nullopt;
        daemon->sendTo(m->client, hs->hs2);
        return Peer{m->client, std::move(hs->sess), hs->phonePub};
    }

    // The next inner message of the peer, with the counter its data frame carried.
    std::optional<std::pair<std::uint64_t, std::string>> nextInner(Peer& peer) {
        auto m = daemon->next();
        if (!m || m->left || m->client != peer.client || m->frame.size() < 9) return std::nullopt;
        std::uint64_t ctr = getBigEndian(m->frame.data() + 1, 8);
        auto plain = peer.sess->openData(m->frame);
        if (!plain) return std::nullopt;
        return std::make_pair(ctr, toString(*plain));
    }

    void sendInner(Peer& peer, const std::string& plaintext) {
        daemon->sendTo(peer.client, peer.sess->sealData(toBytes(plaintext)));
    }
};

TEST(PhonePair, PairsFromTheDaemonsOwnLinkAndStoresTheDaemon) {
    PhoneFixture t;
    ASSERT_TRUE(t.f.relay.start());
    // The daemon's own pair link and window, made in the test's HOME.
    auto link = newPairLink(t.f.relay.url(), "link-name");
    ASSERT_TRUE(link.ok()) << link.message();
    auto identity = loadOrCreateIdentity();
    ASSERT_TRUE(identity.ok());
    t.secret = *activePairingSecret();
    t.daemon = std::make_unique<ScriptedDaemon>(
        t.f.relay.port(), DaemonKey{identity->priv, identity->pub, link->room});
    ASSERT_TRUE(t.daemon->join());

    auto p = t.phone({"pair", link->link});
    auto m = t.daemon->next();
    ASSERT_TRUE(m.has_value());
    ASSERT_FALSE(m->left);
    EXPECT_EQ(m->frame.size(), 61u);
    EXPECT_EQ(m->frame[0], 0x01);
    auto phoneKey = openPairRequest(t.secret, identity->pub, m->frame);
    ASSERT_TRUE(phoneKey.ok()) << phoneKey.message();
    t.daemon->sendTo(m->client, makePairAck(t.secret, *phoneKey, "testbox"));

    ASSERT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->out(), "paired with testbox\n");
    EXPECT_EQ(p->err(), "");
    auto left = t.daemon->next();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->left);
    EXPECT_EQ(left->client, m->client);

    // The state: the key the phone sent, and the daemon under the name it answered with.
    EXPECT_EQ(modeOf(t.state), 0700u);
    EXPECT_EQ(modeOf(t.state + "/key"), 0600u);
    EXPECT_EQ(modeOf(t.state + "/daemons.json"), 0600u);
    std::string keyText = slurp(t.state + "/key");
    ASSERT_EQ(keyText.size(), 65u);
    EXPECT_EQ(*publicKeyOf(*unhex(trimSpace(keyText))), *phoneKey);
    auto daemons = jsonParse(slurp(t.state + "/daemons.json"));
    ASSERT_TRUE(daemons && daemons->is_array() && daemons->size() == 1u);
    EXPECT_EQ((*daemons)[0].value("name", ""), "testbox");
    EXPECT_EQ((*daemons)[0].value("relay", ""), t.f.relay.url());
    EXPECT_EQ((*daemons)[0].value("pub", ""), base64url(identity->pub));

    // Pairing again keeps the key and one entry for the daemon, under its new name.
    auto again = t.phone(
        {"pair", makeLink(t.f.relay.url(), "x", identity->pub, t.secret, unixSeconds() + 60)});
    auto second = t.answerPair("renamed");
    ASSERT_EQ(again->wait(), 0) << again->err();
    EXPECT_EQ(second, *phoneKey);
    daemons = jsonParse(slurp(t.state + "/daemons.json"));
    ASSERT_TRUE(daemons && daemons->size() == 1u);
    EXPECT_EQ((*daemons)[0].value("name", ""), "renamed");
}

// Help, however it is asked for, lists the commands.
TEST(PhoneCommandLine, HelpListsTheCommands) {
    TestEnv env;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        SCOPED_TRACE(args.front());
        ChildProcess p(binPath("ostrel-phone"), args, env.root());
        EXPECT_EQ(p.wait(), 0);
        const std::string text = p.out() + p.err();
        for (const char* command : {"  pair LINK", "  list [--json]", "  attach [TARGET]",
                                    "  register-device TOKEN", "  daemons"}) {
            EXPECT_NE(text.find(command), std::string::npos) << command << "\n" << text;
        }
    }
}

TEST(PhonePair, RefusesBadLinksAndReportsASilentOrWrongDaemonInOneLine) {
    PhoneFixture t;
    ASSERT_TRUE(t.start());
    const Bytes otherSecret(32, 9);
    struct Case {
        const char* name;
        std::string link;
        std::vector<std::string> flags;
        const char* message;
        bool connects = false;  // the phone reaches the room and sends its request
        bool answerWithOtherSecret = false;
    };
    const std::vector<Case> cases = {
        {"expired", t.link(unixSeconds() - 5), {}, "pair link expired"},
        {"not base64", "ostrel://pair?p=!!!", {}, "not a pair link"},
        {"another scheme", "https://example.com/pair", {}, "not a pair link"},
        {"newer version",
         makeLink(t.f.relay.url(), "n", t.daemon->key().pub, t.secret, unixSeconds() + 60, 2),
         {},
         "unsupported pair link version 2"},
        {"short daemon key",
         makeLink(t.f.relay.url(), "n", Bytes(31, 1), t.secret, unixSeconds() + 60),
         {},
         "pair link with a bad daemon key"},
        {"relay not there",
         makeLink("ws://127.0.0.1:" + std::to_string(freePort()), "n", t.daemon->key().pub,
                  t.secret, unixSeconds() + 60),
         {},
         "cannot reach relay ws://127.0.0.1:"},
        {"daemon silent",
         t.link(),
         {"--timeout", "1"},
         "daemon link-name did not answer the pair request within 1 s",
         true},
        {"acknowledgement under another secret",
         t.link(),
         {},
         "pair ack decrypt failed",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"pair", c.link};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto p = t.phone(args);
        if (c.answerWithOtherSecret) {
            auto m = t.daemon->next();
            ASSERT_TRUE(m && !m->left);
            auto key = openPairRequest(t.secret, t.daemon->key().pub, m->frame);
            ASSERT_TRUE(key.ok());
            t.daemon->sendTo(m->client, makePairAck(otherSecret, *key, "testbox"));
        }
        EXPECT_EQ(p->wait(), 1);
        std::string err = p->err();
        EXPECT_EQ(err.rfind("ostrel-phone: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p->out(), "");
        EXPECT_FALSE(pathExists(t.state + "/daemons.json"));
        // What the phone left in the room is done with before the next case.
        if (c.connects) {
            for (auto m = t.daemon->next(); m && !m->left; m = t.daemon->next())
                ;
        }
    }
}

TEST(PhoneSession, HandshakeThenListInDataFrames) {
    PhoneFixture t;
    ASSERT_TRUE(t.start());
    Bytes phoneKey = t.pair();
    const std::string answer =
        "\x01"
        R"({"items":[{"id":"new","kind":"new","title":"New session","detail":"claude in ~"},)"
        R"({"id":"tmux:work","kind":"tmux","title":"work\u001b[31m","detail":"2 windows"}],)"
        R"("type":"sessions"})";

    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "table");
        auto p = t.phone(json ? std::vector<std::string>{"list", "--json"}
                              : std::vector<std::string>{"list"});
        auto m = t.daemon->next();
        ASSERT_TRUE(m && !m->left);
        EXPECT_EQ(m->frame.size(), 93u);
        EXPECT_EQ(m->frame[0], 0x03);
        auto hs = daemonHandshake(
            t.daemon->key().priv, t.daemon->key().pub,
            [&](const Bytes& k) { return k == phoneKey; }, m->frame);
        ASSERT_TRUE(hs.ok()) << hs.message();
        t.daemon->sendTo(m->client, hs->hs2);
        Peer peer{m->client, std::move(hs->sess), hs->phonePub};

        auto req = t.nextInner(peer);
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(req->first, 0u);  // the phone's first data frame
        EXPECT_EQ(req->second, std::string("\x01{\"type\":\"list\"}"));
        // Terminal bytes before the answer do not confuse the phone.
        t.sendInner(peer, std::string("\x00noise", 6));
        t.sendInner(peer, answer);
        ASSERT_EQ(p->wait(), 0) << p->err();
        if (json) {
            EXPECT_EQ(p->out(), answer.substr(1) + "\n");
        } else {
            EXPECT_EQ(p->out(),
                      "new        New session  claude in ~\n"
                      "tmux:work  work [31m    2 windows\n");
        }
        auto left = t.daemon->next();
        EXPECT_TRUE(left && left->left);
    }
}

TEST(PhoneSession, AttachPipesStandardInputAndOutput) {
    PhoneFixture t;
    ASSERT_TRUE(t.start());
    Bytes phoneKey = t.pair();
    std::set<std::string> authorized{base64url(phoneKey)};

    auto p = t.phone({"attach", "tmux:work", "--cols", "100", "--rows", "30", "--linger", "20"},
                     "echo hi\n~.\n");
    auto peer = t.answerHandshake(authorized);
    ASSERT_TRUE(peer.has_value());
    auto resize = t.nextInner(*peer);
    auto attach = t.nextInner(*peer);
    ASSERT_TRUE(resize && attach);
    EXPECT_EQ(resize->second, std::string("\x01{\"type\":\"resize\",\"cols\":100,\"rows\":30}"));
    EXPECT_EQ(attach->second, std::string("\x01{\"type\":\"attach\",\"target\":\"tmux:work\"}"));
    EXPECT_EQ(resize->first, 0u);
    EXPECT_EQ(attach->first, 1u);
    std::string typed;
    std::uint64_t lastCtr = attach->first;
    while (typed.size() < 11) {
        auto in = t.nextInner(*peer);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->second[0], '\x00');
        EXPECT_GT(in->first, lastCtr);
        lastCtr = in->first;
        typed += in->second.substr(1);
    }
    EXPECT_EQ(typed, "echo hi\n~.\n");  // piped input is passed on as it is
    t.sendInner(*peer, std::string("\x00", 1) + "hi from the terminal\r\n");
    EXPECT_TRUE(p->waitForOut("hi from the terminal\r\n"));

    // The daemon goes while the phone lingers: the phone ends with one line.
    t.daemon->ws().close();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->out(), "hi from the terminal\r\n");
    EXPECT_EQ(p->err(), "ostrel-phone: connection closed by the relay (daemon left)\n");

    // Without a size or a terminal the phone asks for 80 x 24, attaches to the default target,
    // and ends a linger after its input.
    t.daemon = std::make_unique<ScriptedDaemon>(t.f.relay.port(), t.daemon->key());
    ASSERT_TRUE(t.daemon->join());
    auto q = t.phone({"attach", "--linger", "0.5"});
    peer = t.answerHandshake(authorized);
    ASSERT_TRUE(peer.has_value());
    resize = t.nextInner(*peer);
    attach = t.nextInner(*peer);
    ASSERT_TRUE(resize && attach);
    EXPECT_EQ(resize->second, std::string("\x01{\"type\":\"resize\",\"cols\":80,\"rows\":24}"));
    EXPECT_EQ(attach->second, std::string("\x01{\"type\":\"attach\"}"));
    EXPECT_EQ(q->wait(), 0) << q->err();
    auto left = t.daemon->next();
    EXPECT_TRUE(left && left->left);
}

TEST(PhoneSession, RegisterDeviceAndFailuresInOneLine) {
    PhoneFixture t;
    ASSERT_TRUE(t.start());
    Bytes phoneKey = t.pair();

    auto p = t.phone({"register-device", "tok-123"});
    auto peer = t.answerHandshake({base64url(phoneKey)});
    ASSERT_TRUE(peer.has_value());
    auto token = t.nextInner(*peer);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->second, "\x02tok-123");
    ASSERT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->out(), "device token sent to testbox\n");
    auto left = t.daemon->next();
    EXPECT_TRUE(left && left->left);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
        bool connects = false;
    };
    const std::vector<Case> cases = {
        {"unknown daemon", {"list", "--daemon", "nope"}, "unknown daemon nope"},
        {"nothing paired", {"--state", t.f.env.root() + "/empty", "list"}, "no paired daemon"},
        {"daemon silent (phone not authorized)",
         {"list", "--timeout", "1"},
         "daemon testbox did not answer within 1 s",
         true},
        {"bad data frame", {"list"}, "bad data frame from the daemon: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = t.phone(c.args);
        if (std::string(c.name) == "bad data frame") {
            auto peer2 = t.answerHandshake({base64url(phoneKey)});
            ASSERT_TRUE(peer2.has_value());
            ASSERT_TRUE(t.nextInner(*peer2).has_value());
            Bytes frame = peer2->sess->sealData(toBytes("\x01{}"));
            frame.back() ^= 1;
            t.daemon->sendTo(peer2->client, frame);
        }
        EXPECT_EQ(q->wait(), 1);
        std::string err = q->err();
        EXPECT_EQ(err.rfind("ostrel-phone: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // What the phone left in the room is done with before the next case.
        if (c.connects) {
            for (auto m = t.daemon->next(); m && !m->left; m = t.daemon->next())
                ;
        }
    }
}

// Reads a PTY's output until it contains `text`.
bool readPtyUntil(int fd, std::string& seen, const std::string& text, double seconds = 10) {
    return eventually(
        [&] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<size_t>(n));
            }
            return seen.find(text) != std::string::npos;
        },
        seconds);
}

TEST(PhoneAttach, InteractiveTerminalRawModeResizeAndDetach) {
    PhoneFixture t;
    ASSERT_TRUE(t.start());
    Bytes phoneKey = t.pair();
    // The phone runs on a terminal of its own; the shell around it shows the terminal's mode
    // after the phone has gone.
    std::string script = "'" + binPath("ostrel-phone") + "' --state '" + t.state +
                         "' attach tmux:x; echo EXIT=$?; stty -a";
    auto child = startOnPty("/bin/sh", {"-c", script}, environWith("TERM", "xterm"), 40, 120);
    ASSERT_TRUE(child.ok()) << child.message();
    int master = child->master;

    auto peer = t.answerHandshake({base64url(phoneKey)});
    ASSERT_TRUE(peer.has_value());
    auto resize = t.nextInner(*peer);
    auto attach = t.nextInner(*peer);
    ASSERT_TRUE(resize && attach);
    EXPECT_EQ(resize->second, std::string("\x01{\"type\":\"resize\",\"cols\":120,\"rows\":40}"));

    // The phone enters raw mode (dropping whatever was typed before) after it has sent resize and
    // attach: type only once its terminal is raw, seen through the terminal's other side.
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    EXPECT_TRUE(eventually([&] {
        termios mode{};
        return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
    }));
    ::close(slave);

    // Raw mode: a carriage return stays one, and nothing is echoed locally.
    ASSERT_EQ(::write(master, "ls\r", 3), 3);
    std::string typed;
    while (typed.size() < 3) {
        auto in = t.nextInner(*peer);
        ASSERT_TRUE(in.has_value());
        typed += in->second.substr(1);
    }
    EXPECT_EQ(typed, "ls\r");
    t.sendInner(*peer, std::string("\x00", 1) + "remote-output");
    std::string seen;
    EXPECT_TRUE(readPtyUntil(master, seen, "remote-output"));
    EXPECT_EQ(seen.find("ls"), std::string::npos);

    // A new window size reaches the daemon as "resize".
    ASSERT_TRUE(setWindowSize(master, 50, 150).ok());
    auto resized = t.nextInner(*peer);
    ASSERT_TRUE(resized.has_value());
    EXPECT_EQ(resized->second, std::string("\x01{\"type\":\"resize\",\"cols\":150,\"rows\":50}"));

    // Enter ~ . detaches; the "~." never reaches the daemon, and the terminal is restored.
    ASSERT_EQ(::write(master, "\r~.", 3), 3);
    EXPECT_TRUE(readPtyUntil(master, seen, "EXIT=0"));
    EXPECT_TRUE(readPtyUntil(master, seen, "icanon"));
    EXPECT_TRUE(readPtyUntil(master, seen, "rows 50"));
    EXPECT_EQ(seen.find("-icanon"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("-echo "), std::string::npos) << seen;
    auto last = t.daemon->next();
    ASSERT_TRUE(last.has_value());
    if (!last->left) {
        auto open = peer->sess->openData(last->frame);
        ASSERT_TRUE(open.ok());
        EXPECT_EQ(toString(*open), std::string("\x00\r", 2));
        last = t.daemon->next();
        ASSERT_TRUE(last.has_value());
    }
    EXPECT_TRUE(last->left);
    killAndReap(child->pid);
    ::close(master);
}

TEST(PhoneTls, ConnectsOverWssOnlyToAVerifiedRelay) {
    RelayFixture f;
    std::string cert = f.env.root() + "/cert.pem", key = f.env.root() + "/key.pem";
    auto gen = runCapture("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_TRUE(gen.ok() && gen->exitStatus == 0);
    ASSERT_TRUE(f.relay.start({"--tls-cert", cert, "--tls-key", key}));
    EXPECT_TRUE(f.relay.waitForLog("listening on wss://127.0.0.1:"));
    const std::string wss = "wss://127.0.0.1:" + std::to_string(f.relay.port());
    DaemonKey dk = newDaemonKey();
    const std::string state = f.env.root() + "/phone";
    spit(f.env.root() + "/link", makeLink(wss, "tlsbox", dk.pub, Bytes(32, 3), unixSeconds() + 60));

    // Trusting the relay's certificate: the phone reaches the room (no daemon answers there).
    ChildProcess trusted(
        binPath("ostrel-phone"),
        {"--state", state, "pair", slurp(f.env.root() + "/link"), "--timeout", "1"}, f.env.root(),
        {"SSL_CERT_FILE=" + cert});
    EXPECT_EQ(trusted.wait(), 1);
    EXPECT_NE(trusted.err().find("did not answer the pair request within 1 s"), std::string::npos)
        << trusted.err();
    EXPECT_TRUE(f.relay.waitForLog("room " + dk.room + ": client 1 joined"));

    // Without that trust the connection is refused.
    ChildProcess untrusted(binPath("ostrel-phone"),
                           {"--state", state, "pair", slurp(f.env.root() + "/link")}, f.env.root(),
                           {"SSL_CERT_FILE=/nonexistent"});
    EXPECT_EQ(untrusted.wait(), 1);
    EXPECT_NE(untrusted.err().find("cannot reach relay " + wss), std::string::npos)
        << untrusted.err();
    EXPECT_NE(untrusted.err().find("certificate verify failed"), std::string::npos)
        << untrusted.err();

    // The push endpoint is served over https on the same port.
    std::string res =
        f.curl({"--cacert", cert, "-X", "POST", "--data-binary", "{}",
                "https://127.0.0.1:" + std::to_string(f.relay.port()) + "/push/" + dk.room});
    EXPECT_EQ(res.substr(res.size() - 3), "400");
}

}  // namespace
}  // namespace ostrel::test
