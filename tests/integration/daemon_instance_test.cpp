// One daemon per state directory, and what a daemon leaves behind when it is told to stop: real
// ostrel-daemon processes on one isolated HOME, a real tmux server and a terminal attached over
// /ws.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/integration/daemon_fixture.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {
namespace {

// The state letter of a process ('S', 'Z', ...), or 0 when it is gone.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool processEnded(int pid) {
    char state = processState(pid);
    return state == 0 || state == 'Z';
}

TEST(DaemonInstance, SecondDaemonOnOneStateDirectoryIsRefused) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());

    // Another daemon on the same HOME, on a port of its own, with or without relay mode.
    for (std::vector<std::string> extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--relay", "ws://127.0.0.1:9"}}) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(freePort()),
                                         "--token",  "other",
                                         "--cmd",    "sh"};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess second(binPath("ostrel-daemon"), args, f.env.root());
        EXPECT_EQ(second.wait(), 1);
        const std::string line = "another ostrel-daemon (pid " + std::to_string(f.daemon->pid()) +
                                 ") is using " + f.env.stateDir();
        // One log line, and nothing else.
        EXPECT_TRUE(std::regex_match(second.err(),
                                     std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
            << second.err();
        EXPECT_TRUE(second.err().ends_with(" " + line + "\n")) << second.err();
    }

    // The first keeps running and serving; the one-shot commands do not need the lock.
    EXPECT_TRUE(f.daemon->running());
    EXPECT_NE(f.curl({f.url("/health")}).find("\"name\":\"testbox\""), std::string::npos);
    ChildProcess pair(binPath("ostrel-daemon"),
                      {"pair", "--json", "--relay", "ws://127.0.0.1:9", "--name", "x"},
                      f.env.root());
    EXPECT_EQ(pair.wait(30), 0) << pair.err();
    EXPECT_NE(pair.out().find("\"link\":\"ostrel://pair?p="), std::string::npos) << pair.out();
    ChildProcess hooks(binPath("ostrel-daemon"), {"install-hooks"}, f.env.root());
    EXPECT_EQ(hooks.wait(30), 0) << hooks.err();
    EXPECT_EQ(slurp(f.env.stateDir() + "/daemon.lock"), std::to_string(f.daemon->pid()) + "\n");
}

TEST(DaemonInstance, TerminatedDaemonEndsItsTerminalsLeavesTmuxAndTheLock) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(f.daemon->waitForErr("attached to session \"ostrel\""));
    ws.sendBinary("echo alive-$((4+5))\r");
    ASSERT_TRUE(ws.readUntil("alive-9", 20));
    auto clients = childrenOf(f.daemon->pid());
    ASSERT_EQ(clients.size(), 1u);
    const int client = clients.front().first;

    // What `systemctl --user stop` (KillMode=process) sends: SIGTERM to the daemon alone.
    f.daemon->signal(SIGTERM);
    EXPECT_TRUE(f.daemon->wait().has_value());
    // Its tmux client ends with it; the tmux server and the session with its shell stay.
    EXPECT_TRUE(eventually([&] { return processEnded(client); }))
        << "tmux client " << client << " state " << processState(client);
    EXPECT_TRUE(f.env.hasSession("ostrel"));
    EXPECT_NE(f.env.tmux({"list-panes", "-t", "ostrel", "-F", "#{pane_current_command}"}), "");

    // Nothing of the old daemon holds the state directory: a new one starts at once.
    ASSERT_TRUE(f.start()) << f.daemon->err();
    WsClient again;
    ASSERT_TRUE(again.connect(f.port, f.wsTarget()));
    again.sendBinary("echo still-$((4+6))\r");
    EXPECT_TRUE(again.readUntil("still-10", 20));
}

}  // namespace
}  // namespace ostrel::test
