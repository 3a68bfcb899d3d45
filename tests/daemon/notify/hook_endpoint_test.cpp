#include "daemon/notify/hook_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "daemon/config/settings.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/os/process.h"
#include "tests/daemon/notify/hook_server.h"
#include "tests/daemon/notify/log_capture.h"
#include "tests/daemon/notify/push_check.h"
#include "tests/daemon/notify/push_receiver.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::ChildProcess;
using test::TestEnv;

constexpr const char* kToken = "s3cret token";
constexpr const char* kQueryToken = "s3cret%20token";

struct Answer {
    int status = 0;
    std::string body;
};

// POSTs `body` (or sends `method` without a body when it is null) with the real curl program.
Answer curlRequest(const TestEnv& env, unsigned short port, const std::string& target,
                   const std::string* body, const std::string& method = "POST") {
    auto curl = lookPath("curl");
    if (!curl) return {};
    std::string out = env.root() + "/curl-out", in = env.root() + "/curl-in";
    std::vector<std::string> args{"-s", "-m", "20", "-o", out, "-w", "%{http_code}", "-X", method};
    if (body) {
        test::spit(in, *body);
        args.insert(args.end(),
                    {"-H", "Content-Type: application/json", "--data-binary", "@" + in});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    ::unlink(out.c_str());
    auto r = runCapture(*curl, args);
    if (!r) return {};
    return Answer{std::atoi(r->output.c_str()), test::slurp(out)};
}

Answer post(const TestEnv& env, unsigned short port, const std::string& target,
            const std::string& body) {
    return curlRequest(env, port, target, &body);
}

// The real daemon on a free loopback port, outside relay mode.
class HookEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = test::freePort();
        daemon = std::make_unique<ChildProcess>(
            test::binPath("ostrel-daemon"),
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--token",
                                     kToken, "--name", "hook-test"},
            env.root());
        ASSERT_TRUE(daemon->waitForErr("listening on")) << daemon->err();
        ASSERT_TRUE(test::eventually([&] {
            return curlRequest(env, port, "/health", nullptr, "GET").status == 200;
        })) << daemon->err();
    }
    std::string hook() const { return std::string("/hook?token=") + kQueryToken; }

    TestEnv env;
    unsigned short port = 0;
    std::unique_ptr<ChildProcess> daemon;
};

TEST_F(HookEndpointTest, AnswersByTokenAndBody) {
    const std::string stop = R"({"hook_event_name":"Stop","cwd":"/home/u/app"})";
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"/hook", stop, 401, "unauthorized\n"},
        {"/hook?token=wrong", stop, 401, "unauthorized\n"},
        {"/hook?token=s3cret+token", stop, 204, ""},
        {"/hook?token=s3cret%20token%20", stop, 401, "unauthorized\n"},
        {"/hook?token=&token=" + std::string(kQueryToken), stop, 401, "unauthorized\n"},
        {hook(), "", 400, "bad json\n"},
        {hook(), "not json", 400, "bad json\n"},
        {hook(), R"({"hook_event_name":"Stop")", 400, "bad json\n"},
        {hook(), R"({"hook_event_name":"Stop","cwd":7})", 400, "bad json\n"},
        {hook(), R"({"message":{"text":"hi"}})", 400, "bad json\n"},
        {hook(), R"([{"hook_event_name":"Stop"}])", 400, "bad json\n"},
        {hook(), stop, 204, ""},
        {hook(), R"({"hook_event_name":"Notification","message":"Permission needed"})", 204, ""},
        {hook(), R"({"hook_event_name":"SessionStart"})", 204, ""},
        {hook(), "null", 204, ""},
        // Text that is not valid UTF-8 reads with U+FFFD in place of the bad bytes.
        {hook(), "{\"hook_event_name\":\"Notification\",\"message\":\"caf\xe9\"}", 204, ""},
        {hook(), R"({"hook_event_name":"Stop","cwd":"/x/\ud800"})", 204, ""},
        {hook(), stop + " trailing text is never read", 204, ""},
        {hook() + "&cols=1", stop, 204, ""},
        {"/hook/?token=" + std::string(kQueryToken), stop, 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        Answer a = post(env, port, c.target, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.answer);
    }
    // Any method: the check and the decoding are the same.
    EXPECT_EQ(curlRequest(env, port, hook(), &stop, "PUT").status, 204);
    EXPECT_EQ(curlRequest(env, port, hook(), nullptr, "GET").status, 400);
    EXPECT_EQ(curlRequest(env, port, "/hook", nullptr, "GET").status, 401);
}

// The hook token the daemon made at start-up opens /hook beside the connection token, and
// nothing else: /ws refuses it.
TEST_F(HookEndpointTest, HookTokenOpensHookButNotTheTerminal) {
    const std::string hookToken(trimSpace(test::slurp(env.stateDir() + "/hook-token")));
    ASSERT_EQ(hookToken.size(), 16u);
    const std::string stop = R"({"hook_event_name":"Stop"})";
    EXPECT_EQ(post(env, port, "/hook?token=" + hookToken, stop).status, 204);
    EXPECT_EQ(post(env, port, hook(), stop).status, 204);
    Answer ws = curlRequest(env, port, "/ws?token=" + hookToken, nullptr, "GET");
    EXPECT_EQ(ws.status, 401);
    EXPECT_EQ(ws.body, "unauthorized\n");
    EXPECT_TRUE(daemon->waitForErr(": bad or missing token"));
}

TEST_F(HookEndpointTest, OutsideRelayModeNothingIsSent) {
    ASSERT_TRUE(addDeviceToken("device-a").ok());
    for (const char* body : {R"({"hook_event_name":"Stop","cwd":"/x/app"})",
                             R"({"hook_event_name":"Notification","message":"hi"})"}) {
        EXPECT_EQ(post(env, port, hook(), body).status, 204);
    }
    // Once a later request is answered, the handler is done with the earlier ones.
    EXPECT_EQ(post(env, port, hook(), "{}").status, 204);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->err().find("push"), std::string::npos) << daemon->err();
}

TEST_F(HookEndpointTest, HugeBodyIsRefusedWithoutBeingRead) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "POST " + hook() +
                      " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(kHookBodyLimit + 1) + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);  // until the daemon closes
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nbad json\n"), std::string::npos) << answer;
    // The daemon goes on serving.
    EXPECT_EQ(post(env, port, hook(), "{}").status, 204);

    // A body just under the limit is read and decoded.
    std::string big = R"({"hook_event_name":"Notification","message":")" +
                      std::string(kHookBodyLimit - 100, 'm') + "\"}";
    EXPECT_EQ(post(env, port, hook(), big).status, 204);
}

// /hook bound to a relay client stand-in, in the test process.
class RelayHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setActiveToken(kToken);
        mutableSettings().name = "relay-mac";
        for (std::size_t i = 0; i < dPub.size(); ++i)
            dPub[i] = static_cast<std::uint8_t>(7 * i);
        source = std::make_shared<PushSource>(PushSource{
            "ws://127.0.0.1:" + std::to_string(relay.port()), dPub, [this] {
                std::lock_guard<std::mutex> lock(keyMu);  // as the relay client copies it
                return key;
            }});
        ASSERT_TRUE(addDeviceToken("device-a").ok());
        ASSERT_TRUE(addDeviceToken("device-b").ok());
    }
    test::ExpectedPush expected(const std::string& body) const {
        return test::ExpectedPush{key,         dPub, "relay-mac",
                                  "relay-mac", body, {"device-a", "device-b"}};
    }

    TestEnv env;
    test::PushReceiver relay;
    Bytes dPub = Bytes(32);
    void setKey(Bytes k) {
        std::lock_guard<std::mutex> lock(keyMu);
        key = std::move(k);
    }

    std::mutex keyMu;
    Bytes key = Bytes(32, 0x5a);
    std::shared_ptr<PushSource> source;
};

TEST_F(RelayHookTest, NotifiedEventsArePushedWithoutWaiting) {
    test::LogCapture log(env.root());
    test::HookServer server(source, "127.0.0.1:0");
    ASSERT_TRUE(server.listening().ok()) << server.listening().message();
    const std::string target = std::string("/hook?token=") + kQueryToken;

    relay.hold();
    EXPECT_EQ(post(env, server.port(), target,
                   R"({"hook_event_name":"Stop","cwd":"/home/u/src/app/","session_id":"x"})")
                  .status,
              204);
    // The hook request has its answer while the relay still holds the push.
    ASSERT_TRUE(relay.waitForRequests(1));
    EXPECT_EQ(log.text().find("push sent"), std::string::npos);
    relay.release();
    ASSERT_TRUE(log.waitFor("push sent: relay-mac\n")) << log.text();
    test::checkPush(relay.requests()[0], expected("Claude finished in app"));

    // Events that are not notified send nothing; the next notified one is the next request.
    for (const char* body : {R"({"hook_event_name":"SessionStart","cwd":"/x"})", "null",
                             R"({"hook_event_name":"stop","cwd":"/x"})"}) {
        EXPECT_EQ(post(env, server.port(), target, body).status, 204) << body;
    }
    EXPECT_EQ(post(env, server.port(), target, R"({"hook_event_name":"Notification"})").status,
              204);
    ASSERT_TRUE(relay.waitForRequests(2));
    test::checkPush(relay.requests()[1], expected("Claude needs your input"));
    ASSERT_TRUE(test::eventually([&] {
        std::string m = log.messages();
        return m == "push sent: relay-mac\npush sent: relay-mac\n";
    })) << log.text();
    EXPECT_EQ(relay.requests().size(), 2u);
}

// A hook body in Latin-1 (or with a lone surrogate escape) still notifies: the bad parts read as
// U+FFFD.
TEST_F(RelayHookTest, InvalidUtf8InTheBodyIsPushedWithReplacementCharacters) {
    test::LogCapture log(env.root());
    test::HookServer server(source, "127.0.0.1:0");
    ASSERT_TRUE(server.listening().ok()) << server.listening().message();
    const std::string target = std::string("/hook?token=") + kQueryToken;
    struct Case {
        std::string body;
        std::string pushed;
    };
    const std::vector<Case> cases = {
        {"{\"hook_event_name\":\"Notification\",\"message\":\"caf\xe9 pr\xeat\"}",
         "caf\xef\xbf\xbd pr\xef\xbf\xbdt"},
        {R"({"hook_event_name":"Notification","message":"ok \udc00\ud83d\ude00"})",
         "ok \xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"{\"hook_event_name\":\"Stop\",\"cwd\":\"/home/u/caf\xe9\"}",
         "Claude finished in caf\xef\xbf\xbd"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body);
        EXPECT_EQ(post(env, server.port(), target, cases[i].body).status, 204);
        ASSERT_TRUE(relay.waitForRequests(i + 1));
        test::checkPush(relay.requests()[i], expected(cases[i].pushed));
    }
    ASSERT_TRUE(test::eventually([&] {
        return log.messages() ==
               "push sent: relay-mac\npush sent: relay-mac\npush sent: relay-mac\n";
    })) << log.text();
}

TEST_F(RelayHookTest, FailingPushesNeverReachTheHookRequest) {
    test::LogCapture log(env.root());
    test::HookServer server(source, "127.0.0.1:0");
    ASSERT_TRUE(server.listening().ok());
    const std::string target = std::string("/hook?token=") + kQueryToken;
    const std::string stop = R"({"hook_event_name":"Stop","cwd":"/x/app"})";

    // No push key yet.
    const Bytes realKey = key;
    setKey({});
    EXPECT_EQ(post(env, server.port(), target, stop).status, 204);
    ASSERT_TRUE(log.waitFor("push: not connected to relay yet\n")) << log.text();

    // The relay refuses, then cannot be reached at all.
    setKey(realKey);
    test::PushReceiver refusing([](const test::ReceivedRequest&) {
        return test::ReceiverReply{403, "bad mac"};
    });
    auto refused = std::make_shared<PushSource>(*source);
    refused->url = "ws://127.0.0.1:" + std::to_string(refusing.port());
    test::HookServer server2(refused, "127.0.0.1:0");
    EXPECT_EQ(post(env, server2.port(), target, stop).status, 204);
    ASSERT_TRUE(log.waitFor("-> 403 bad mac\n")) << log.text();

    auto gone = std::make_shared<PushSource>(*source);
    const std::string gonePort = std::to_string(test::freePort());
    gone->url = "ws://127.0.0.1:" + gonePort;
    test::HookServer server3(gone, "127.0.0.1:0");
    EXPECT_EQ(post(env, server3.port(), target, stop).status, 204);
    ASSERT_TRUE(log.waitFor("push: POST http://127.0.0.1:" + gonePort + "/push/" +
                            test::expectedRoom(dPub) + ": "))
        << log.text();
    EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace ostrel
