// A session whose command is not installed: the phone is told which command and why, in its
// terminal, and the daemon logs it once, on each road a terminal is opened (the relay's attach for
// the default session and for a resumable entry, and direct mode's /ws). tmux alone would end
// the session at once and show only "[exited]".
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/platform/os/process.h"
#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

TEST(SessionStart, AMissingCommandIsToldOnThePhoneAndLoggedOnce) {
    PairedRoad road;
    // A PATH with tmux and nothing else: the default command "claude" is not on it.
    const std::string bin = road.env.root() + "/bin";
    std::filesystem::create_directories(bin);
    auto tmux = lookPath("tmux");
    ASSERT_TRUE(tmux) << tmux.message();
    std::filesystem::create_symlink(*tmux, bin + "/tmux");
    // The session's command is "claude", given after the fixture's own flags (the last wins).
    road.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" --cmd claude"};
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", {"PATH=" + bin}));
    ASSERT_TRUE(road.pairAndConnect(road.phone));

    const std::string told = "ostrel: cannot start claude: not found on PATH (" + bin + ")\r\n";
    struct Case {
        const char* target;  // attach target through the relay; empty: direct mode's /ws
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"tmux:ostrel",
         " attach tmux:ostrel: cannot start claude: not found on PATH (" + bin + ")\n"},
        {"resume:0123456789abcdef:/tmp",
         " attach resume:0123456789abcdef:/tmp: cannot start claude: not found on "
         "PATH (" +
             bin + ")\n"},
        {"",
         "attach to session \"ostrel\": cannot start claude: not found on PATH (" + bin + ")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (*c.target != '\0') {
            road.phone.terminal.clear();
            road.phone.control(std::string(R"({"type":"attach","target":")") + c.target + "\"}");
            EXPECT_TRUE(road.phone.readTerminalUntil(told)) << road.phone.terminal;
        } else {
            WsClient ws;
            ASSERT_TRUE(ws.connect(road.daemonPort, "/ws?token=tok"));
            EXPECT_TRUE(ws.readUntil(told)) << ws.received();
            EXPECT_TRUE(ws.closedByPeer());
        }
        EXPECT_TRUE(road.daemon->waitForErr(c.logged)) << road.daemon->err();
        EXPECT_EQ(road.logCount(c.logged), 1) << road.daemon->err();
    }
    // Nothing was opened for a command that cannot run.
    EXPECT_FALSE(road.env.hasSession("ostrel"));
    EXPECT_FALSE(road.env.hasSession("ostrel-01234567"));
}

}  // namespace
}  // namespace ostrel::test
