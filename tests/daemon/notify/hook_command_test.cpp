// The installed hook command itself, run through sh with a hook event on standard input exactly
// as the assistant runs it. Its address is fixed at 127.0.0.1:8787, so these tests need that
// port and skip when something else holds it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "daemon/config/settings.h"
#include "daemon/notify/devices.h"
#include "daemon/notify/hook_misses.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"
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

constexpr unsigned short kHookPort = 8787;
constexpr const char* kPortTaken =
    "127.0.0.1:8787 is in use by another program; the installed hook command can only reach "
    "that address";

// A token that a shell word or a query would break if it went in unescaped.
constexpr const char* kAwkwardToken = "it's a b&c#d+e";

class HookCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
        test::spit(env.stateDir() + "/hook-token", std::string(kAwkwardToken) + "\n");
        ::chmod((env.stateDir() + "/hook-token").c_str(), 0600);
        ChildProcess install(test::binPath("ostrel-daemon"), {"install-hooks"}, env.root());
        ASSERT_EQ(install.wait(30), 0) << install.err();
        auto doc = jsonParse(test::slurp(env.home() + "/.claude/settings.json"));
        ASSERT_TRUE(doc.has_value());
        for (const char* event : {"Notification", "Stop"}) {
            commands[event] = (*doc)["hooks"][event][0]["hooks"][0]["command"];
        }
    }

    // Runs a hook command the way the assistant does: through sh, the event on standard input.
    void runHook(const std::string& command, const std::string& event,
                 const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> envVars{"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
        envVars.insert(envVars.end(), extraEnv.begin(), extraEnv.end());
        ChildProcess sh("/bin/sh", {"-c", command}, env.root(), envVars, event);
        // The command always succeeds, whatever the daemon answers.
        EXPECT_EQ(sh.wait(30), 0) << command;
        EXPECT_EQ(sh.out(), "");
        EXPECT_EQ(sh.err(), "");
    }

    TestEnv env;
    std::map<std::string, std::string> commands;
};

// The real daemon on 127.0.0.1:8787; a wrapper in front of curl on PATH records the status that
// the real curl received, since the command itself discards everything.
TEST_F(HookCommandTest, DaemonAcceptsTheInstalledCommand) {
    if (!test::portFree(kHookPort)) GTEST_SKIP() << kPortTaken;
    ChildProcess daemon(test::binPath("ostrel-daemon"),
                        {"--listen", "127.0.0.1:8787", "--name", "hook-command-test"}, env.root());
    ASSERT_TRUE(daemon.waitForErr("listening on")) << daemon.err();
    auto curl = lookPath("curl");
    ASSERT_TRUE(curl.ok());
    std::string bin = env.root() + "/bin";
    ASSERT_TRUE(mkdirAll(bin, 0755).ok());
    test::spit(bin + "/curl",
               "#!/bin/sh\nexec '" + *curl + "' -w '%{http_code}' \"$@\" > \"$HOOK_RESULT\"\n");
    ::chmod((bin + "/curl").c_str(), 0755);
    const std::string result = env.root() + "/hook-result";
    std::vector<std::string> wrapped{"PATH=" + bin + ":" + std::getenv("PATH"),
                                     "HOOK_RESULT=" + result};

    // Make sure the daemon listening there is this one.
    ChildProcess health(*curl, {"-s", "http://127.0.0.1:8787/health"}, env.root());
    health.wait(30);
    if (health.out().find("hook-command-test") == std::string::npos) {
        if (!daemon.running()) GTEST_SKIP() << kPortTaken << "\n" << daemon.err();
        FAIL() << "unexpected answer on 127.0.0.1:8787: " << health.out();
    }

    runHook(commands["Stop"],
            R"({"session_id":"s","transcript_path":"/t.jsonl",)"
            R"("cwd":"/home/u/app","hook_event_name":"Stop"})",
            wrapped);
    EXPECT_EQ(test::slurp(result), "204");
    runHook(commands["Notification"],
            R"({"hook_event_name":"Notification","message":"Claude needs your permission"})",
            wrapped);
    EXPECT_EQ(test::slurp(result), "204");

    // The same command with another token is refused, so the 204s above were the token's doing.
    std::string wrong = commands["Stop"];
    wrong.replace(wrong.find("token=") + 6, 3, "its");
    runHook(wrong, R"({"hook_event_name":"Stop"})", wrapped);
    EXPECT_EQ(test::slurp(result), "unauthorized\n401");
    // The hook token opens /hook only, never a terminal through /ws.
    const std::string hookTokenQuery =
        commands["Stop"].substr(commands["Stop"].find("token=") + 6,
                                commands["Stop"].find('\'', commands["Stop"].find("token=")) -
                                    (commands["Stop"].find("token=") + 6));
    ChildProcess ws(
        *curl, {"-s", "-w", "%{http_code}", "http://127.0.0.1:8787/ws?token=" + hookTokenQuery},
        env.root());
    ws.wait(30);
    EXPECT_EQ(ws.out(), "unauthorized\n401");
    EXPECT_EQ(daemon.err().find("attached to session"), std::string::npos);

    // With no daemon at all the command still succeeds quietly.
    daemon.kill();
    runHook(commands["Stop"], R"({"hook_event_name":"Stop"})");
}

// Without curl on the hook's PATH the command leaves its trace in the state directory, and the
// daemon, which no hook has reached since its start, says so in one line; a hook that reaches it
// afterwards is logged as the first.
TEST_F(HookCommandTest, WithoutCurlTheMissIsTracedAndTheDaemonSaysSo) {
    const std::string port = std::to_string(test::freePort());
    ChildProcess daemon(test::binPath("ostrel-daemon"),
                        {"--listen", "127.0.0.1:" + port, "--name", "no-curl-test"}, env.root());
    ASSERT_TRUE(daemon.waitForErr("listening on")) << daemon.err();
    const std::string noCurl = env.root() + "/no-curl";
    ASSERT_TRUE(mkdirAll(noCurl, 0755).ok());

    runHook(commands["Stop"], R"({"hook_event_name":"Stop"})", {"PATH=" + noCurl});
    runHook(commands["Notification"], R"({"hook_event_name":"Notification"})", {"PATH=" + noCurl});
    EXPECT_EQ(test::slurp(env.stateDir() + "/hook-misses"), "curl not found\ncurl not found\n");
    struct stat st {};
    ASSERT_EQ(::stat((env.stateDir() + "/hook-misses").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string missed = hooksMissedMessage(env.stateDir() + "/hook-misses") + "\n";
    EXPECT_TRUE(daemon.waitForErr(missed)) << daemon.err();

    // The same command, on this daemon's port, with curl on PATH.
    std::string command = commands["Stop"];
    command.replace(command.find("127.0.0.1:8787"), 14, "127.0.0.1:" + port);
    runHook(command, R"({"hook_event_name":"Stop"})");
    EXPECT_TRUE(daemon.waitForErr(std::string(kFirstHookMessage) + "\n")) << daemon.err();
    runHook(command, R"({"hook_event_name":"Stop"})");
    std::this_thread::sleep_for(2 * kHookMissesCheckInterval + std::chrono::seconds(1));
    const std::string log = daemon.err();
    EXPECT_EQ(log.find(missed), log.rfind(missed)) << log;
    EXPECT_EQ(log.find(kFirstHookMessage), log.rfind(kFirstHookMessage)) << log;
}

// A trace left before the daemon started is not this run's: the daemon says nothing of it.
TEST_F(HookCommandTest, AnEarlierTraceIsNotReported) {
    const std::string noCurl = env.root() + "/no-curl";
    ASSERT_TRUE(mkdirAll(noCurl, 0755).ok());
    runHook(commands["Stop"], R"({"hook_event_name":"Stop"})", {"PATH=" + noCurl});
    ASSERT_EQ(test::slurp(env.stateDir() + "/hook-misses"), "curl not found\n");
    ChildProcess daemon(
        test::binPath("ostrel-daemon"),
        {"--listen", "127.0.0.1:" + std::to_string(test::freePort()), "--name", "no-curl-test"},
        env.root());
    ASSERT_TRUE(daemon.waitForErr("listening on")) << daemon.err();
    EXPECT_FALSE(
        daemon.waitForErr("no hook has reached", 2 * kHookMissesCheckInterval.count() + 1.0))
        << daemon.err();
}

// The push side: /hook bound to a relay client stand-in on 127.0.0.1:8787, and a push endpoint
// that checks what arrives.
TEST_F(HookCommandTest, HookEventArrivesAsASignedPush) {
    setActiveToken("the-connection-token");
    setActiveHookToken(kAwkwardToken);
    mutableSettings().name = "Ann's <Mac>";
    ASSERT_TRUE(addDeviceToken("phone-1").ok());
    test::PushReceiver relay;
    Bytes dPub(32), key(32);
    for (std::size_t i = 0; i < 32; ++i) {
        dPub[i] = static_cast<std::uint8_t>(i * 3);
        key[i] = static_cast<std::uint8_t>(255 - i);
    }
    auto source = std::make_shared<PushSource>(
        PushSource{"ws://127.0.0.1:" + std::to_string(relay.port()), dPub, [key] { return key; }});
    test::LogCapture log(env.root());
    if (!test::portFree(kHookPort)) GTEST_SKIP() << kPortTaken;
    test::HookServer server(source, "127.0.0.1:8787");
    if (!server.listening().ok())
        GTEST_SKIP() << kPortTaken << ": " << server.listening().message();

    runHook(commands["Stop"],
            R"({"hook_event_name":"Stop","cwd":"/Users/ann/code/my app","transcript_path":"/t"})");
    ASSERT_TRUE(relay.waitForRequests(1));
    test::checkPush(
        relay.requests()[0],
        test::ExpectedPush{
            key, dPub, "Ann's <Mac>", "Ann's <Mac>", "Claude finished in my app", {"phone-1"}});
    runHook(commands["Notification"],
            R"({"hook_event_name":"Notification","message":"Allow \"rm -rf build\"? <y/n> & go"})");
    ASSERT_TRUE(relay.waitForRequests(2));
    test::checkPush(relay.requests()[1], test::ExpectedPush{key,
                                                            dPub,
                                                            "Ann's <Mac>",
                                                            "Ann's <Mac>",
                                                            "Allow \"rm -rf build\"? <y/n> & go",
                                                            {"phone-1"}});
    ASSERT_TRUE(log.waitFor("push sent: Ann's <Mac>\n"));
}

}  // namespace
}  // namespace ostrel
