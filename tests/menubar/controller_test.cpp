// The daemon controller with fake daemon scripts beside a test application: the log and its
// rules, the commands, the child's arguments and environment, and children that end or are
// replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>

#include "tests/menubar/menubar_fixture.h"

namespace ostrel::test {
namespace {

// Counts the emissions of one signal.
struct Counter {
    int n = 0;
    template <class Signal>
    Counter(DaemonController& c, Signal signal) {
        QObject::connect(&c, signal, [this] { ++n; });
    }
};

bool noZombieChildren() {
    for (auto& [pid, state] : childrenOf(getpid())) {
        if (state == 'Z') return false;
    }
    return true;
}

TEST(Controller, AppendLogSplitsTestsAndNotifiesPerLine) {
    MenubarEnv m;
    auto c = m.controller();
    Counter logChanges(*c, &DaemonController::recentLogChanged);

    c->appendLog("one\n\ntwo\n");
    EXPECT_EQ(c->recentLog(), (QStringList{"one", "two"}));
    EXPECT_EQ(logChanges.n, 2);

    // A phrase cut between two chunks: two entries, no status change.
    c->appendLog("2026/12/15 10:00:00 relay: connected to ro");
    c->appendLog("om abc\n");
    EXPECT_EQ(c->recentLog().size(), 4);
    EXPECT_EQ(c->status(), Status::stopped);

    // The rules apply while stopped too.
    c->appendLog("relay: client 2 left\n");
    EXPECT_EQ(c->status(), Status::running);
    c->appendLog("client left, attached PTY\n");
    EXPECT_EQ(c->status(), Status::attached);
    c->appendLog("relay: disconnected (reconnecting)\n");
    EXPECT_EQ(c->status(), Status::attached);
}

// Phones are counted by client number: one leaving while another is still attached leaves the
// status at attached; running comes when the last one has gone.
TEST(Controller, OnePhoneLeavingWhileAnotherIsAttachedStaysAttached) {
    const QString at = "2026/12/15 10:00:00 ";
    struct Step {
        QString line;
        Status status;  // after the line
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"two attach, the first leaves, then the second",
         {{"relay: connected to room abc", Status::running},
          {"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 4 attached tmux:ostrel (100x30)", Status::attached},
          {"relay: client 3 left", Status::attached},
          {"relay: client 4 left", Status::running}}},
        {"one is cut off, the other leaves",
         {{"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 4 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 4 cut off: its terminal left 1048577 bytes of input unread",
           Status::attached},
          {"relay: client 3 left", Status::running}}},
        {"a phone that never attached leaves",
         {{"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 4 authenticated as AAAA", Status::attached},
          {"relay: client 4 left", Status::attached},
          {"relay: client 3 left", Status::running}}},
        {"a new connection under an attached number ends its terminal",
         {{"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 3 authenticated as AAAA", Status::running},
          {"relay: client 3 attached tmux:ostrel (80x24)", Status::attached}}},
        {"a new relay connection has no phone attached",
         {{"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 4 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: disconnected (reconnecting)", Status::attached},
          {"relay: connected to room abc", Status::running},
          {"relay: client 5 attached tmux:ostrel (80x24)", Status::attached},
          {"relay: client 3 left", Status::attached},
          {"relay: client 5 left", Status::running}}},
        {"only the line's own client number counts, not one in the target",
         {{"relay: client 3 attached relay: client 4 attached (80x24)", Status::attached},
          {"relay: client 5 attached x relay: client 3 left (80x24)", Status::attached},
          {"relay: client 6 attached relay: connected to room abc (80x24)", Status::attached},
          {"relay: client 6 left", Status::attached},
          {"relay: client 3 left", Status::attached},
          {"relay: client 4 left", Status::attached},
          {"relay: client 5 left", Status::running}}},
        {"other lines with client and left keep a counted phone attached",
         {{"relay: client 3 attached tmux:ostrel (80x24)", Status::attached},
          {"client 127.0.0.1:5000 detached from session \"left\"", Status::attached},
          {"relay: client 3 left", Status::running},
          {"attached PTY", Status::attached},
          {"client 9 left", Status::running}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenubarEnv m;
        auto ctl = m.controller();
        for (const auto& step : c.steps) {
            ctl->appendLog(at + step.line + u'\n');
            EXPECT_EQ(ctl->status(), step.status) << step.line.toStdString();
        }
    }
}

TEST(Controller, LogKeepsTheLast200LinesTrimmingOncePerChunk) {
    MenubarEnv m;
    auto one = m.controller();
    for (int i = 0; i < 250; ++i)
        one->appendLog(QString("line %1\n").arg(i));
    ASSERT_EQ(one->recentLog().size(), 200);
    EXPECT_EQ(one->recentLog().front(), "line 50");
    EXPECT_EQ(one->recentLog().back(), "line 249");

    auto chunk = m.controller();
    Counter logChanges(*chunk, &DaemonController::recentLogChanged);
    QString text;
    for (int i = 0; i < 300; ++i)
        text += QString("row %1\n").arg(i);
    chunk->appendLog(text);
    ASSERT_EQ(chunk->recentLog().size(), 200);
    EXPECT_EQ(chunk->recentLog().front(), "row 100");
    EXPECT_EQ(chunk->recentLog().back(), "row 299");
    EXPECT_EQ(logChanges.n, 301);  // one per line, one for the trim
}

TEST(Controller, EveryAssignmentNotifiesAndIsStored) {
    MenubarEnv m;
    auto c = m.controller();
    Counter names(*c, &DaemonController::machineNameChanged);
    Counter relays(*c, &DaemonController::relayURLChanged);
    Counter statuses(*c, &DaemonController::statusChanged);
    c->setMachineName("box");
    c->setMachineName("box");
    c->setRelayURL("ws://127.0.0.1:1");
    EXPECT_EQ(names.n, 2);
    EXPECT_EQ(relays.n, 1);
    EXPECT_EQ(m.preferences->text(preference::kMachineName), QString("box"));
    EXPECT_EQ(m.preferences->text(preference::kRelayURL), QString("ws://127.0.0.1:1"));

    // Stop while nothing runs: stopped, announced, nothing else.
    c->stop();
    EXPECT_EQ(statuses.n, 1);
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_TRUE(c->recentLog().isEmpty());
}

TEST(Controller, StartWithoutTheDaemonFileDoesNothing) {
    MenubarEnv m;
    auto c = m.controller();
    Counter statuses(*c, &DaemonController::statusChanged);
    c->start();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_EQ(statuses.n, 0);
    EXPECT_FALSE(c->hasProcess());
    EXPECT_TRUE(c->recentLog().isEmpty());

    // A file that is not executable counts as missing.
    spit(m.daemonFile(), "#!/bin/sh\necho hi\n");
    c->start();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_FALSE(c->hasProcess());
}

TEST(Controller, DaemonGetsItsFourArgumentsAndThePath) {
    MenubarEnv m;
    m.countingDaemon(
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
        "echo \"PATH=$PATH\"\n"
        "echo 'relay: connected to room r1'\n");
    auto c = m.controller();
    c->setRelayURL(" ws://relay host/x ");
    c->setMachineName("");
    c->start();
    EXPECT_EQ(c->status(), Status::starting);
    ASSERT_TRUE(c->hasProcess());
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::running; }));
    const QString path = q("PATH=" + m.appDir + ":") + qEnvironmentVariable("PATH");
    EXPECT_EQ(c->recentLog().mid(0, 5),
              (QStringList{"[--relay]", "[ ws://relay host/x ]", "[--name]", "[]", path}));

    // A second start while a daemon is owned launches nothing.
    const qint64 pid = c->processId();
    c->start();
    EXPECT_EQ(c->status(), Status::running);
    EXPECT_EQ(c->processId(), pid);
    spinFor(0.3);
    EXPECT_EQ(m.launches(), 1);

    // Stop returns at once; the daemon ends and is reaped.
    c->stop();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_FALSE(c->hasProcess());
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }));
    EXPECT_TRUE(noZombieChildren());
}

TEST(Controller, WithoutPathTheChildSearchesTheSystemDirectories) {
    MenubarEnv m;
    m.fakeDaemon("echo \"PATH=$PATH\"\nexec /bin/sleep 60\n");
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    unsetenv("PATH");
    auto c = m.controller();
    c->setRelayURL("ws://127.0.0.1:9");  // a relay server: the daemon is the only child
    c->start();
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(spinUntil([&] { return !c->recentLog().isEmpty(); }));
    EXPECT_EQ(c->recentLog().front(), q("PATH=" + m.appDir + ":/usr/bin:/bin"));
    c->stop();
}

TEST(Controller, RestartStopsAtOnceAndStartsAfterTheDelay) {
    MenubarEnv m;
    m.countingDaemon();
    auto c = m.controller();
    c->start();
    ASSERT_TRUE(c->hasProcess());
    ASSERT_TRUE(spinUntil([&] { return m.launches() == 1; }));
    c->restart();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_FALSE(c->hasProcess());
    spinFor(0.2);
    EXPECT_EQ(c->status(), Status::stopped);
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::starting; }, 3));
    EXPECT_TRUE(c->hasProcess());
    EXPECT_TRUE(spinUntil([&] { return m.launches() == 2; }));
    c->stop();
}

// A daemon that takes its time to exit, or does not exit on SIGTERM at all, still holds its port:
// the new one starts only once the old one has ended, killed after the grace period if need be.
TEST(Controller, RestartStartsTheNewDaemonOnlyAfterTheOldOneHasEnded) {
    struct Case {
        const char* name;
        const char* onTerm;  // the old daemon's SIGTERM trap
        double endsWithin;   // seconds, from the restart
    };
    const Case cases[] = {
        {"slow to exit", "trap '/bin/sleep 1; echo \"end $$\" >> \"$EVENTS\"; exit 0' TERM\n", 3},
        {"ignores SIGTERM", "trap '' TERM\n", DaemonProcess::kStopGraceMs / 1000.0 + 3},
    };
    for (const Case& c : cases) {
        MenubarEnv m;
        const std::string events = m.env.root() + "/events";
        m.fakeDaemon(std::string("EVENTS='") + events + "'\n" + c.onTerm +
                     "echo \"start $$\" >> \"$EVENTS\"\n"
                     "while :; do /bin/sleep 0.05; done\n");
        auto c1 = m.controller();
        c1->setRelayURL("ws://127.0.0.1:9");  // a relay server: the daemon is the only child
        c1->start();
        ASSERT_TRUE(spinUntil([&] { return slurp(events).find("start") != std::string::npos; }))
            << c.name;
        const qint64 first = c1->processId();
        c1->restart();
        ASSERT_TRUE(spinUntil([&] { return c1->hasProcess(); }, c.endsWithin)) << c.name;
        EXPECT_TRUE(processGone(first))
            << c.name << ": the old daemon still runs beside the new one";
        ASSERT_TRUE(spinUntil([&] { return slurp(events).find("start", 6) != std::string::npos; }))
            << c.name;
        // In order: the old one's start (and its end, when it says so), then the new one's start.
        const std::string log = slurp(events);
        const std::string firstStart = "start " + std::to_string(first) + "\n";
        EXPECT_EQ(log.rfind(firstStart, 0), 0u) << c.name << ": " << log;
        if (std::string(c.name) == "slow to exit") {
            EXPECT_EQ(log.find("end " + std::to_string(first)), firstStart.size())
                << c.name << ": " << log;
        }
        c1->stop();
        // The second daemon ignores SIGTERM too in the second case: destroying the controller
        // gives it its grace period and then kills it.
    }
}

TEST(Controller, AReplacedChildsLateEndAndOutputLeaveItsSuccessorAlone) {
    MenubarEnv m;
    // The first child takes a second to end after SIGTERM and says something on its way out.
    m.fakeDaemon(
        "trap 'echo \"relay: client 9 left\"; /bin/sleep 1; exit 0' TERM\n"
        "echo \"up $$\"\n"
        "while :; do /bin/sleep 0.05; done\n");
    auto c = m.controller();
    c->start();
    ASSERT_TRUE(spinUntil([&] { return c->recentLog().size() == 1; }));
    const qint64 first = c->processId();
    c->restart();
    ASSERT_TRUE(spinUntil([&] { return c->hasProcess(); }, 3));
    const qint64 second = c->processId();
    ASSERT_NE(first, second);
    ASSERT_TRUE(spinUntil([&] { return processGone(first); }));
    spinFor(0.3);
    EXPECT_TRUE(c->hasProcess());
    EXPECT_EQ(c->processId(), second);
    EXPECT_EQ(c->status(), Status::starting);
    EXPECT_FALSE(c->recentLog().contains("relay: client 9 left"));
    c->stop();
}

TEST(Controller, ADaemonThatExitsByItselfEndsStoppedAndStaysStopped) {
    MenubarEnv m;
    m.fakeDaemon("echo launch >> '" + m.launchesFile() +
                 "'\n"
                 "echo 'flag provided but not defined: -bogus' >&2\n"
                 "echo 'Usage of ostrel-daemon:'\n"
                 "exit 2\n");
    auto c = m.controller();
    c->start();
    ASSERT_TRUE(spinUntil([&] { return c->status() == Status::stopped; }));
    EXPECT_FALSE(c->hasProcess());
    EXPECT_TRUE(c->recentLog().contains("flag provided but not defined: -bogus"));
    EXPECT_TRUE(c->recentLog().contains("Usage of ostrel-daemon:"));
    spinFor(1.0);
    EXPECT_EQ(m.launches(), 1);
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_TRUE(noZombieChildren());

    // The next start launches again.
    c->start();
    EXPECT_TRUE(spinUntil([&] { return m.launches() == 2; }));
    EXPECT_TRUE(spinUntil([&] { return !c->hasProcess(); }));
}

TEST(Controller, AFailedLaunchIsLoggedAndStopped) {
    MenubarEnv m;
    spit(m.daemonFile(), "#!/nonexistent/interpreter\n");
    ::chmod(m.daemonFile().c_str(), 0755);
    auto c = m.controller();
    c->setRelayURL("ws://127.0.0.1:9");  // a relay server: the daemon is the only child
    c->start();
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_FALSE(c->hasProcess());
    ASSERT_EQ(c->recentLog().size(), 1);
    EXPECT_TRUE(c->recentLog().front().startsWith("failed to start daemon: "))
        << c->recentLog().front().toStdString();
}

TEST(Controller, EachChunkStandsAlone) {
    MenubarEnv m;
    // Pauses between the writes make each write its own chunk.
    m.fakeDaemon(
        "printf 'good one\\n'; /bin/sleep 0.6\n"
        "printf 'relay: connected to ro'; /bin/sleep 0.6\n"
        "printf 'om abc\\n'; /bin/sleep 0.6\n"
        "printf 'caf\\303'; /bin/sleep 0.6\n"
        "printf '\\251 au lait\\n'; /bin/sleep 0.6\n"
        "printf 'good two\\n'\n"
        "exec /bin/sleep 60\n");
    auto c = m.controller();
    c->setRelayURL("ws://127.0.0.1:9");  // a relay server: the daemon is the only child
    c->start();
    ASSERT_TRUE(spinUntil([&] { return c->recentLog().contains("good two"); }));
    EXPECT_EQ(c->recentLog(),
              (QStringList{"good one", "relay: connected to ro", "om abc", "good two"}));
    EXPECT_EQ(c->status(), Status::starting);
    c->stop();
}

}  // namespace
}  // namespace ostrel::test
