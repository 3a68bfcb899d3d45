#include "daemon/notify/push.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "daemon/config/settings.h"
#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/net/http_client.h"
#include "daemon/platform/os/fs.h"
#include "daemon/platform/os/process.h"
#include "tests/daemon/notify/log_capture.h"
#include "tests/daemon/notify/push_check.h"
#include "tests/daemon/notify/push_receiver.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::ExpectedPush;
using test::LogCapture;
using test::PushReceiver;
using test::ReceivedRequest;
using test::ReceiverReply;
using test::TestEnv;

Bytes pattern(std::uint8_t start) {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// A relay client as push delivery sees it, with a push key it may or may not have yet.
PushSource relayAt(const std::string& url, Bytes key) {
    return PushSource{url, pattern(0), [key] { return key; }};
}

std::string local(unsigned short port) {
    return "ws://127.0.0.1:" + std::to_string(port);
}

class PushTest : public ::testing::Test {
  protected:
    void SetUp() override { mutableSettings().name = "studio & co"; }
    void registerDevices(const std::vector<std::string>& tokens) {
        for (const auto& t : tokens)
            ASSERT_TRUE(addDeviceToken(t).ok());
    }
    TestEnv env;
    Bytes key = pattern(100);
};

TEST(PushSigning, MacAndRoomMatchKnownValues) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hexLower(hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(roomID(Bytes(32, 0)), "Zmh6rfhivXdsj8GLjp-OIA");
    EXPECT_EQ(roomID(pattern(0)), "Yw3NKWbEM2aRElRIu7JbTw");
}

TEST(PushURL, MapsTheSchemeAndAppendsTheRoom) {
    struct Case {
        const char* relay;
        const char* url;
    };
    const Case cases[] = {
        {"wss://relay.example.com", "https://relay.example.com/push/R"},
        {"ws://127.0.0.1:9800", "http://127.0.0.1:9800/push/R"},
        {"wss://relay.example.com/base/", "https://relay.example.com/base//push/R"},
        {"ws://h/x?u=ws://y", "http://h/x?u=ws://y/push/R"},
        {"wss://a/ws://b", "https://a/http://b/push/R"},
        {"https://relay.example.com", "https://relay.example.com/push/R"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pushURL(c.relay, "R"), c.url) << c.relay;
}

TEST_F(PushTest, WithoutDevicesNothingIsSentOrLogged) {
    PushReceiver relay;
    {
        LogCapture log(env.root());
        sendPush(relayAt(local(relay.port()), key), "t", "b");
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_FALSE(pathExists(devicesPath()));
}

TEST_F(PushTest, BeforeTheFirstAuthenticationOnlyTheNotConnectedLine) {
    registerDevices({"device-a"});
    PushReceiver relay;
    PushSource noKeyYet = relayAt(local(relay.port()), {});
    PushSource noKeySource{local(relay.port()), pattern(0), nullptr};
    for (const PushSource* src : {&noKeyYet, &noKeySource}) {
        LogCapture log(env.root());
        sendPush(*src, "t", "b");
        EXPECT_EQ(log.messages(), "push: not connected to relay yet\n");
    }
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(PushTest, AcceptedPushIsSignedAndLogged) {
    // Tokens come in file order, trimmed, blank lines and CRLF endings ignored.
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    test::spit(env.stateDir() + "/devices", "tok-1\r\n\n  tok-2  \r\n\r\ntok-3\n");
    ::chmod((env.stateDir() + "/devices").c_str(), 0600);
    PushReceiver relay([](const ReceivedRequest&) { return ReceiverReply{202, "queued"}; });
    LogCapture log(env.root());
    std::int64_t before = std::time(nullptr);
    sendPush(relayAt(local(relay.port()), key), "studio & co", "Claude finished in <app>");
    std::int64_t after = std::time(nullptr);

    ASSERT_EQ(relay.requests().size(), 1u);
    std::int64_t ts =
        test::checkPush(relay.requests()[0], ExpectedPush{key,
                                                          pattern(0),
                                                          "studio & co",
                                                          "studio & co",
                                                          "Claude finished in <app>",
                                                          {"tok-1", "tok-2", "tok-3"}});
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_NE(relay.requests()[0].body.find(R"("body":"Claude finished in \u003capp\u003e")"),
              std::string::npos);
    EXPECT_NE(log.text().find("push sent: studio & co\n"), std::string::npos) << log.text();
}

TEST_F(PushTest, StatusDecidesTheLogLine) {
    registerDevices({"device-a"});
    // 2 KB answer: blanks around the first 500 characters, then a tail that must not be logged.
    std::string longAnswer = "   " + std::string(500, 'x') + std::string(9, ' ');
    longAnswer += std::string(2048 - longAnswer.size(), 'y');
    struct Case {
        int status;
        std::string answer;
        std::string line;  // after "push"
    };
    const std::vector<Case> cases = {
        {200, "", " sent: T"},
        {202, "", " sent: T"},
        {299, "", " sent: T"},
        {300, "", ": POST URL -> 300 "},
        {403, longAnswer, ": POST URL -> 403 " + std::string(500, 'x')},
        {500, "  \n oops \n", ": POST URL -> 500 oops"},
        // A line feed inside the answer cannot start a forged line of the log.
        {403, "denied\n2026/01/01 00:00:00 relay: connected to room x\r\x1b[2J\tend",
         ": POST URL -> 403 denied\\n2026/01/01 00:00:00 relay: connected to room "
         "x\\r\\x1b[2J\\tend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        PushReceiver relay([&](const ReceivedRequest&) {
            return ReceiverReply{c.status, c.answer};
        });
        std::string url =
            "http://127.0.0.1:" + std::to_string(relay.port()) + "/push/" + roomID(pattern(0));
        LogCapture log(env.root());
        sendPush(relayAt(local(relay.port()), key), "T", "B");
        std::string want = c.line;
        if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, url);
        EXPECT_EQ(log.messages(), "push" + want + "\n");
        EXPECT_EQ(relay.requests().size(), 1u);
    }
}

TEST_F(PushTest, NoAnswerLogsTheError) {
    registerDevices({"device-a"});
    unsigned short closed = test::freePort();
    LogCapture log(env.root());
    sendPush(relayAt(local(closed), key), "T", "B");
    std::string text = log.text();
    std::string prefix = "push: POST http://127.0.0.1:" + std::to_string(closed) + "/push/";
    EXPECT_NE(text.find(prefix), std::string::npos) << text;
    EXPECT_EQ(text.find("push sent"), std::string::npos);
}

TEST_F(PushTest, RedirectsAreFollowedWithTheBody) {
    registerDevices({"device-a"});
    PushReceiver relay([](const ReceivedRequest& req) {
        if (req.target.rfind("/push/", 0) == 0) {
            return ReceiverReply{307, "", {{"Location", "/v2" + req.target}}};
        }
        return ReceiverReply{202, ""};
    });
    LogCapture log(env.root());
    sendPush(relayAt(local(relay.port()), key), "T", "B");
    ASSERT_EQ(relay.requests().size(), 2u);
    EXPECT_EQ(relay.requests()[1].body, relay.requests()[0].body);
    ExpectedPush want{key, pattern(0), "studio & co", "T", "B", {"device-a"}};
    want.pathPrefix = "/v2/push/";
    test::checkPush(relay.requests()[1], want);
    EXPECT_NE(log.text().find("push sent: T"), std::string::npos) << log.text();
}

TEST_F(PushTest, ProxyIsTakenFromTheEnvironment) {
    registerDevices({"device-a"});
    PushReceiver proxy;
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    LogCapture log(env.root());
    sendPush(relayAt("ws://relay.invalid:9800/r", key), "T", "B");
    ::unsetenv("http_proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://relay.invalid:9800/r/push/" + roomID(pattern(0)));
    EXPECT_NE(log.text().find("push sent: T"), std::string::npos) << log.text();
}

// A certificate for "localhost" only, made with the openssl program.
struct TestCertificate {
    std::string cert, key;
    explicit TestCertificate(const std::string& dir)
        : cert(dir + "/cert.pem"), key(dir + "/key.pem") {
        auto openssl = lookPath("openssl");
        if (!openssl) return;
        (void)runCapture(
            *openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert});
    }
    bool ok() const { return pathExists(cert) && pathExists(key); }
};

TEST_F(PushTest, CertificatesAndHostNamesAreVerified) {
    TestCertificate tls(env.root());
    if (!tls.ok()) GTEST_SKIP() << "the openssl program could not make a test certificate";
    registerDevices({"device-a"});
    PushReceiver relay(tls.cert, tls.key);
    std::string port = std::to_string(relay.port());
    struct Case {
        const char* trust;  // SSL_CERT_FILE, or nothing for the system's store
        std::string url;
        const char* logged;
    };
    const Case cases[] = {
        {nullptr, "wss://localhost:" + port, "certificate"},
        {tls.cert.c_str(), "wss://127.0.0.1:" + port, "127.0.0.1"},
        {tls.cert.c_str(), "wss://localhost:" + port, "push sent: T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.trust) {
            ::setenv("SSL_CERT_FILE", c.trust, 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        LogCapture log(env.root());
        sendPush(relayAt(c.url, key), "T", "B");
        std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        if (std::string(c.logged) != "push sent: T") {
            EXPECT_NE(text.find("push: POST https://"), std::string::npos) << text;
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    // Only the verified connection got as far as a request.
    ASSERT_EQ(relay.requests().size(), 1u);
    test::checkPush(relay.requests()[0],
                    ExpectedPush{key, pattern(0), "studio & co", "T", "B", {"device-a"}});
}

TEST(HttpPost, TimeLimitEndsAnUnansweredRequest) {
    PushReceiver silent;
    silent.hold();
    HttpPostOptions options;
    options.timeout = std::chrono::milliseconds(500);
    auto res = httpPost("http://127.0.0.1:" + std::to_string(silent.port()) + "/x",
                        "application/json", "{}", options);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.message().find("timed out"), std::string::npos) << res.message();
    EXPECT_EQ(silent.requests().size(), 1u);
    silent.release();
}

TEST(HttpPost, ReadsOnlyTheStartOfALongAnswer) {
    PushReceiver relay([](const ReceivedRequest&) {
        return ReceiverReply{403, std::string(1 << 20, 'z')};
    });
    HttpPostOptions options;
    options.bodyLimit = 512;
    auto res = httpPost("http://127.0.0.1:" + std::to_string(relay.port()) + "/x",
                        "application/json", "", options);
    ASSERT_TRUE(res.ok()) << res.message();
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, std::string(512, 'z'));
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].body, "");
}

}  // namespace
}  // namespace ostrel
