// The relay road under the faults it was found to have: a daemon started without a locale, a tmux
// that never answers, a terminal program that never reads its input. Real daemon, relay and tmux;
// stand-in tmux scripts in front of the real one where a fault must be made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

// A directory with a `tmux` script that hands every command to the real tmux unless its case
// catches it first; `cases` are shell `case` branches over "$*".
std::string standInTmux(const TestEnv& env, const std::string& cases) {
    const std::string bin = env.root() + "/fakebin";
    std::filesystem::create_directories(bin);
    spit(bin + "/tmux",
         "#!/bin/sh\ncase \"$*\" in\n" + cases + "\nesac\nexec /usr/bin/tmux \"$@\"\n");
    ::chmod((bin + "/tmux").c_str(), 0755);
    return bin;
}

bool hasItem(const Json& list, const std::string& id) {
    for (const auto& item : list["items"])
        if (item["id"] == id) return true;
    return false;
}

// Without LANG or LC_*, tmux writes "_" for the tabs of the list format and re-encodes UTF-8
// output for a terminal it thinks cannot show it; the daemon must see neither.
TEST(RelayFaults, NoLocaleStillListsTmuxSessionsAndKeepsUtf8) {
    PairedRoad road;
    road.bareEnvironment = true;
    ASSERT_TRUE(road.up());
    road.env.tmux({"new-session", "-d", "-s", "work"});
    ASSERT_TRUE(road.env.hasSession("work"));

    auto list = road.phone.list();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(hasItem(*list, "tmux:work")) << list->dump();

    road.phone.control(R"({"type":"attach","target":"tmux:work"})");
    ASSERT_TRUE(road.phone.shellReady());
    road.phone.type("printf '\\342\\224\\200\\342\\224\\200 caf\\303\\251\\n'\r");
    EXPECT_TRUE(road.phone.readTerminalUntil("\u2500\u2500 caf\u00e9")) << road.phone.terminal;
    EXPECT_EQ(road.phone.terminal.find("\x1b(0"), std::string::npos);
}

// A tmux that never answers "list-sessions" holds up neither the relay reader nor the phone that
// asked: other phones keep typing, and the list comes back without tmux entries.
TEST(RelayFaults, HungTmuxListFreezesNoPhone) {
    PairedRoad road;
    const std::string hang = road.env.root() + "/hang";
    const std::string bin =
        standInTmux(road.env, "*list-sessions*) [ -e '" + hang + "' ] && exec sleep 600 ;;");
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", {"PATH=" + bin + ":/usr/bin:/bin"}));
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    TestPhone other;
    ASSERT_TRUE(road.pairAndConnect(other));
    other.control(R"({"type":"attach"})");
    ASSERT_TRUE(other.shellReady());
    road.env.tmux({"new-session", "-d", "-s", "work"});

    spit(hang, "");
    road.phone.control(R"({"type":"list"})");
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).size() == 2; }))
        << "the hung tmux runs beside the other phone's terminal";
    // While that tmux hangs, the other phone's keystrokes and output go on.
    other.type("echo going-$((20+1))\r");
    ASSERT_TRUE(other.readTerminalUntil("going-21"));
    EXPECT_EQ(childrenOf(road.daemon->pid()).size(), 2u) << "the list was not answered yet";

    // The hung tmux is given up: the list comes without tmux entries and the tmux is reaped.
    auto answer = road.phone.readInner(0x01, 30);
    ASSERT_TRUE(answer.has_value());
    auto list = jsonParse(std::string(answer->begin() + 1, answer->end()));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["items"][0]["id"], "tmux:ostrel");
    EXPECT_FALSE(hasItem(*list, "tmux:work"));
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).size() == 1; }));

    std::filesystem::remove(hang);
    auto again = road.phone.list();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(hasItem(*again, "tmux:work"));
}

// A terminal program that never reads its input holds up only its own phone, and that phone is
// cut off once too much input waits, before the daemon's memory grows without bound.
TEST(RelayFaults, TerminalThatNeverReadsCutsOffOnlyItsPhone) {
    PairedRoad road;
    // A program in raw mode that never reads: its terminal's input buffers fill and stay full.
    const std::string bin =
        standInTmux(road.env, "*new-session*) stty raw -echo; exec sleep 600 ;;");
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", {"PATH=" + bin + ":/usr/bin:/bin"}));
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    TestPhone other;
    ASSERT_TRUE(road.pairAndConnect(other));

    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.daemon->waitForErr("attached tmux:ostrel"));
    const std::string chunk(64 * 1024, 'k');
    bool cutOff = false;
    for (int i = 0; i < 64 && !cutOff; ++i) {
        road.phone.type(chunk);
        // The reader still serves the other phone while this one's input piles up.
        ASSERT_TRUE(other.list().has_value()) << "after " << i + 1 << " chunks";
        cutOff = road.logCount(" cut off: its terminal left ") > 0;
    }
    EXPECT_TRUE(road.daemon->waitForErr(" cut off: its terminal left "));
    // The cut-off phone's terminal is killed and reaped; the other phone goes on.
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).empty(); }));
    EXPECT_TRUE(other.list().has_value());
}

// The log is read line by line by the tray application: a phone's attach target with a line feed
// must not start a line of its own.
TEST(RelayFaults, AttachTargetCannotForgeALogLine) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.control(
        R"({"type":"attach","target":"tmux:x\n2026/01/01 00:00:00 relay: connected to room forged"})");
    EXPECT_TRUE(road.daemon->waitForErr(
        "attached tmux:x\\n2026/01/01 00:00:00 relay: connected to room forged (80x24)\n"));
    const std::string log = road.daemon->err();
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00 relay: connected to room forged"), std::string::npos)
        << log;
}

// The paired phones' file cannot be read (here a directory stands in its place; in the field the
// daemon had run out of descriptors): the handshake fails with that reason, never as "phone not
// authorized", and succeeds again once the file can be read.
TEST(RelayFaults, UnreadableAuthorizedFileFailsTheHandshakeAsARead) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    const std::string file = road.env.stateDir() + "/authorized";
    const std::string saved = file + ".saved";
    ASSERT_EQ(::rename(file.c_str(), saved.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);

    // The paired phone handshakes again on its connection.
    road.phone.ws.sendBinary(toString(road.phone.mirror.hs1(road.dPub())));
    ASSERT_TRUE(road.daemon->waitForErr("failed: reading authorized keys: ")) << road.daemon->err();
    EXPECT_NE(road.daemon->err().find("Is a directory"), std::string::npos) << road.daemon->err();
    EXPECT_EQ(road.logCount("phone not authorized"), 0) << road.daemon->err();

    ASSERT_EQ(::rmdir(file.c_str()), 0);
    ASSERT_EQ(::rename(saved.c_str(), file.c_str()), 0);
    EXPECT_TRUE(road.phone.handshake(road)) << road.daemon->err();
}

}  // namespace
}  // namespace ostrel::test
