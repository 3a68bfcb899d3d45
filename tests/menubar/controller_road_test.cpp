// The controller with the real binaries: it starts ostrel-daemon against a real ostrel-relay,
// follows its log to running, hands out a pair link that ostrel-phone pairs with, sees two phones
// attach and leave one after the other, and stops the daemon without leaving a process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QRegularExpression>

#include "tests/menubar/menubar_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_process.h"

namespace ostrel::test {
namespace {

TEST(ControllerRoad, RealDaemonRelayAndPhone) {
    MenubarEnv m;
    const unsigned short localPort = freePort();
    RelayProcess relay(m.env.root());
    ASSERT_TRUE(relay.start());

    // The application's ostrel-daemon: the real one, kept on loopback with a plain shell as the
    // session's command; the four arguments from the controller follow unchanged.
    m.fakeDaemon("if [ \"$1\" = pair ]; then exec '" + binPath("ostrel-daemon") +
                 "' \"$@\"; fi\n"
                 "exec '" +
                 binPath("ostrel-daemon") + "' --listen 127.0.0.1:" + std::to_string(localPort) +
                 " --cmd sh \"$@\"\n");
    m.preferences->setText(preference::kRelayURL, q(relay.url()));
    m.preferences->setText(preference::kMachineName, "testbox");
    auto c = m.controller();
    c->initialise();
    EXPECT_EQ(c->status(), Status::starting);
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 20))
        << c->recentLog().join('\n').toStdString();
    const qint64 daemonPid = c->processId();

    auto link = pairLinkOf(c->requestPairLink());
    ASSERT_TRUE(link.ok()) << link.errorDescription.toStdString();
    const std::string state = m.env.root() + "/phone";
    ChildProcess pair(binPath("ostrel-phone"), {"--state", state, "pair", link.link->toStdString()},
                      m.env.root());
    ASSERT_TRUE(spinUntil([&] { return !pair.running(); }, 30));
    ASSERT_EQ(pair.wait(), 0) << pair.err();

    // Two phones attach; the first stays until it is ended.
    auto count = [&](const char* what) {
        const QString log = c->recentLog().join('\n');
        return log.count(
            QRegularExpression(QStringLiteral("relay: client \\d+ ") + QLatin1String(what)));
    };
    ChildProcess stays(binPath("ostrel-phone"), {"--state", state, "attach", "--linger", "120"},
                       m.env.root(), {"ENV="}, "echo first-phone\r");
    EXPECT_TRUE(spinUntil([&] { return c->status() == Status::attached; }, 30))
        << c->recentLog().join('\n').toStdString();
    ChildProcess attach(binPath("ostrel-phone"), {"--state", state, "attach", "--linger", "2"},
                        m.env.root(), {"ENV="}, "echo hello-from-phone\r");
    EXPECT_TRUE(spinUntil([&] { return count("attached ") == 2; }, 30))
        << c->recentLog().join('\n').toStdString();
    // The second phone leaves when its input has ended and the linger has passed; the first one
    // is still attached.
    EXPECT_TRUE(spinUntil([&] { return !attach.running(); }, 30));
    EXPECT_EQ(attach.wait(), 0) << attach.err();
    EXPECT_NE(attach.out().find("hello-from-phone"), std::string::npos) << attach.out();
    EXPECT_TRUE(spinUntil([&] { return count("left") == 1; }, 30))
        << c->recentLog().join('\n').toStdString();
    spinFor(0.5);
    EXPECT_EQ(c->status(), Status::attached) << c->recentLog().join('\n').toStdString();
    // Then the first leaves too.
    stays.signal(SIGTERM);
    EXPECT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 30))
        << c->recentLog().join('\n').toStdString();
    stays.wait();

    c->stop();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_TRUE(spinUntil([&] { return ::kill(static_cast<pid_t>(daemonPid), 0) != 0; }));
    for (auto& [pid, state] : childrenOf(getpid())) {
        EXPECT_NE(state, 'Z') << "zombie " << pid;
    }
    m.env.tmux({"kill-server"});
}

// Nothing stored: the controller runs this computer's own relay beside the daemon, on every
// interface at the port of its setting, and the daemon reaches it on loopback; the relay's lines
// are in the log, marked. A relay server that does not answer reads "relay unreachable" within
// seconds, and running again once one answers there. Stopping ends both children.
TEST(ControllerRoad, OwnRelayBesideTheDaemonAndARelayServerThatDoesNotAnswer) {
    MenubarEnv m;
    std::filesystem::create_symlink(binPath("ostrel-relay"), m.appDir + "/ostrel-relay");
    m.fakeDaemon("if [ \"$1\" = pair ]; then exec '" + binPath("ostrel-daemon") +
                 "' \"$@\"; fi\n"
                 "exec '" +
                 binPath("ostrel-daemon") + "' --listen 127.0.0.1:" + std::to_string(freePort()) +
                 " --token t --cmd sh \"$@\"\n");
    const unsigned short port = freePort();
    m.preferences->setText(preference::kLocalRelayPort, QString::number(port));
    m.preferences->setText(preference::kMachineName, "testbox");
    auto c = m.controller();
    c->initialise();
    ASSERT_TRUE(c->usesOwnRelay());
    EXPECT_EQ(c->daemonRelayURL(), q("ws://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(c->hasRelayProcess());
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 20))
        << c->recentLog().join('\n').toStdString();
    const qint64 relayPid = c->relayProcessId(), daemonPid = c->processId();
    const QString listening =
        q("ostrel-relay listening on ws://0.0.0.0:" + std::to_string(port) + ", page http://");
    EXPECT_TRUE(std::any_of(c->recentLog().begin(), c->recentLog().end(), [&](const QString& l) {
        return l.startsWith("[relay] ") && l.contains(listening);
    })) << c->recentLog().join('\n').toStdString();

    // The daemon was launched once its relay listened: its first dial reached it.
    EXPECT_FALSE(c->recentLog().join('\n').contains("relay: dial "))
        << c->recentLog().join('\n').toStdString();

    // A fresh code names the relay's page on the address phones use.
    auto link = pairLinkOf(c->requestPairLink());
    ASSERT_TRUE(link.ok()) << link.errorDescription.toStdString();
    EXPECT_TRUE(link.url.contains(q(":" + std::to_string(port) + "/#"))) << link.url.toStdString();

    // A relay server with nothing behind its port.
    RelayProcess relay(m.env.root());
    const std::string server = relay.url();
    c->setRelayURL(q(server));
    c->restart();
    EXPECT_TRUE(spinUntil([&] { return processGone(relayPid) && processGone(daemonPid); }, 10));
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::relayUnreachable; }, 10))
        << c->recentLog().join('\n').toStdString();
    EXPECT_FALSE(c->hasRelayProcess());
    EXPECT_TRUE(c->relayProblem().startsWith(q(server + " ("))) << c->relayProblem().toStdString();
    EXPECT_TRUE(c->statusDetail() == c->relayProblem());

    // Once a relay answers there, the daemon's next dial joins the room.
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::running; }, 20))
        << c->recentLog().join('\n').toStdString();
    EXPECT_EQ(c->statusDetail(), "");

    const qint64 lastDaemon = c->processId();
    c->stop();
    EXPECT_TRUE(spinUntil([&] { return processGone(lastDaemon); }, 10));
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
