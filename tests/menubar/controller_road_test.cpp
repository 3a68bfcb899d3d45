// The controller with the real binaries: it starts ostrel-daemon against a real ostrel-relay,
// follows its log to running, hands out a pair link that ostrel-phone pairs with, sees the phone
// attach and leave, and stops the daemon without leaving a process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/menubar/menubar_fixture.h"
#include "tests/support/child_process.h"

namespace ostrel::test {
namespace {

TEST(ControllerRoad, RealDaemonRelayAndPhone) {
    MenubarEnv m;
    const unsigned short relayPort = freePort();
    const unsigned short localPort = freePort();
    const std::string relayURL = "ws://127.0.0.1:" + std::to_string(relayPort);
    ChildProcess relay(binPath("ostrel-relay"),
                       {"--listen", "127.0.0.1:" + std::to_string(relayPort)}, m.env.root());
    ASSERT_TRUE(relay.waitForErr("listening on"));

    // The application's ostrel-daemon: the real one, kept on loopback with a plain shell as the
    // session's command; the four arguments from the controller follow unchanged.
    m.fakeDaemon("if [ \"$1\" = pair ]; then exec '" + binPath("ostrel-daemon") +
                 "' \"$@\"; fi\n"
                 "exec '" +
                 binPath("ostrel-daemon") + "' --listen 127.0.0.1:" + std::to_string(localPort) +
                 " --cmd sh \"$@\"\n");
    m.preferences->setText(preference::kRelayURL, q(relayURL));
    m.preferences->setText(preference::kMachineName, "testbox");
    auto c = m.controller();
    c->initialise();
    EXPECT_EQ(c->status(), Status::starting);
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 20))
        << c->recentLog().join('\n').toStdString();
    const qint64 daemonPid = c->processId();

    auto link = c->requestPairLink();
    ASSERT_TRUE(link.ok()) << link.errorDescription.toStdString();
    const std::string state = m.env.root() + "/phone";
    ChildProcess pair(binPath("ostrel-phone"), {"--state", state, "pair", link.link->toStdString()},
                      m.env.root());
    ASSERT_TRUE(spinUntil([&] { return !pair.running(); }, 30));
    ASSERT_EQ(pair.wait(), 0) << pair.err();

    ChildProcess attach(binPath("ostrel-phone"), {"--state", state, "attach", "--linger", "2"},
                        m.env.root(), {"ENV="}, "echo hello-from-phone\r");
    EXPECT_TRUE(spinUntil([&] { return c->status() == Status::attached; }, 30))
        << c->recentLog().join('\n').toStdString();
    // The phone leaves when its input has ended and the linger has passed.
    EXPECT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 30))
        << c->recentLog().join('\n').toStdString();
    EXPECT_TRUE(spinUntil([&] { return !attach.running(); }, 30));
    EXPECT_EQ(attach.wait(), 0) << attach.err();
    EXPECT_NE(attach.out().find("hello-from-phone"), std::string::npos) << attach.out();

    c->stop();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_TRUE(spinUntil([&] { return ::kill(static_cast<pid_t>(daemonPid), 0) != 0; }));
    for (auto& [pid, state] : childrenOf(getpid())) {
        EXPECT_NE(state, 'Z') << "zombie " << pid;
    }
    m.env.tmux({"kill-server"});
}

// A daemon already runs on the same home directory (the user service, say): the controller's
// daemon is refused, and the controller says why instead of a bare "stopped". Starting again
// once the other daemon has gone clears the reason.
TEST(ControllerRoad, DaemonRefusedByARunningOneSaysWhy) {
    MenubarEnv m;
    ChildProcess first(
        binPath("ostrel-daemon"),
        {"--listen", "127.0.0.1:" + std::to_string(freePort()), "--token", "t", "--cmd", "sh"},
        m.env.root());
    ASSERT_TRUE(first.waitForErr("listening on")) << first.err();

    m.fakeDaemon("exec '" + binPath("ostrel-daemon") + "' --listen 127.0.0.1:" +
                 std::to_string(freePort()) + " --token t --cmd sh \"$@\"\n");
    m.preferences->setText(preference::kRelayURL, "ws://127.0.0.1:9");
    auto c = m.controller();
    c->start();
    ASSERT_TRUE(spinUntil([&] { return !c->hasProcess(); }, 30))
        << c->recentLog().join('\n').toStdString();
    const QString reason = q("another ostrel-daemon (pid " + std::to_string(first.pid()) +
                             ") is using " + m.env.stateDir());
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_EQ(c->stopReason(), reason) << c->recentLog().join('\n').toStdString();
    ASSERT_FALSE(c->recentLog().isEmpty());
    EXPECT_TRUE(c->recentLog().back().endsWith(" " + reason));

    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait().has_value());
    c->start();
    EXPECT_EQ(c->status(), Status::starting);
    EXPECT_EQ(c->stopReason(), "");
    spinFor(1);
    EXPECT_TRUE(c->hasProcess()) << c->recentLog().join('\n').toStdString();
    EXPECT_EQ(c->stopReason(), "");
    c->stop();
    m.env.tmux({"kill-server"});
}

}  // namespace
}  // namespace ostrel::test
