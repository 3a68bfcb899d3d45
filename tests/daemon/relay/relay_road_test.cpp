// The whole relay road on one machine: the real daemon, the real ostrel-relay, phones played by
// the test, real tmux.
#include <gtest/gtest.h>

#include "daemon/platform/os/process.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/support/connect_proxy.h"

namespace ostrel::test {
namespace {

TEST(RelayRoad, PairHandshakeListAttachTypeAndLeave) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    EXPECT_TRUE(
        road.daemon->waitForErr("relay: paired new phone " + base64url(road.phone.mirror.pub())));
    EXPECT_TRUE(road.daemon->waitForErr(" authenticated as " + base64url(road.phone.mirror.pub())));
    EXPECT_FALSE(std::filesystem::exists(road.env.stateDir() + "/pairing"));
    EXPECT_EQ(slurp(road.env.stateDir() + "/authorized"),
              base64url(road.phone.mirror.pub()) + "\n");

    auto list = road.phone.list();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->begin().key(), "items");
    EXPECT_EQ((*list)["type"], "sessions");
    EXPECT_EQ((*list)["items"][0]["id"], "tmux:ostrel");
    EXPECT_EQ((*list)["items"][0]["kind"], "new");

    // Bytes typed before any attach are dropped.
    road.phone.type("echo early\r");
    road.phone.control(R"({"type":"resize","cols":120,"rows":40})");
    road.phone.control(R"({"type":"attach","target":"tmux:ostrel"})");
    ASSERT_TRUE(road.daemon->waitForErr("attached tmux:ostrel (120x40)"));
    ASSERT_TRUE(road.phone.shellReady());
    road.phone.type("echo sz:$(stty size)\r");
    // tmux keeps one row for its status line.
    EXPECT_TRUE(road.phone.readTerminalUntil("sz:39 120"));
    road.phone.control(R"({"type":"resize","cols":100,"rows":30})");
    road.phone.type("echo sz2:$(stty size)\r");
    EXPECT_TRUE(road.phone.readTerminalUntil("sz2:29 100"));
    EXPECT_EQ(road.phone.terminal.find("early"), std::string::npos);
    // A second attach on the same peer starts nothing.
    road.phone.control(R"({"type":"attach","target":"tmux:other"})");
    road.phone.type("echo still-$((1+1))\r");
    EXPECT_TRUE(road.phone.readTerminalUntil("still-2"));
    EXPECT_EQ(road.logCount(" attached "), 1);
    EXPECT_EQ(road.tmuxClients(), 1);

    // The phone goes: the relay says "left", the terminal's process is killed and reaped.
    road.phone.ws.close();
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).empty(); }));
    EXPECT_TRUE(eventually([&] { return road.tmuxClients() == 0; }));
    EXPECT_TRUE(road.env.hasSession("ostrel"));
    // ... and says so in one line, which the tray application reads as "no phone attached".
    EXPECT_TRUE(road.daemon->waitForErr(" left\n"));
    EXPECT_TRUE(std::regex_search(road.daemon->err(), std::regex("relay: client [0-9]+ left\n")))
        << road.daemon->err();
}

TEST(RelayRoad, AttachBeforeResizeStartsAt80x24) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.control(R"({"type":"resize","cols":0,"rows":40})");
    road.phone.control(R"({"type":"resize","cols":120})");
    road.phone.control(R"({"type":"attach"})");
    EXPECT_TRUE(road.daemon->waitForErr("attached tmux:ostrel (80x24)"));
}

TEST(RelayRoad, SecondHandshakeReplacesThePeerAndFailedOneLeavesIt) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.phone.shellReady());
    ASSERT_EQ(road.tmuxClients(), 1);

    // A handshake that fails (not opening) leaves the peer and its terminal alone.
    Bytes bad = road.phone.mirror.hs1(road.dPub());
    bad.back() ^= 1;
    road.phone.ws.sendBinary(toString(bad));
    ASSERT_TRUE(road.daemon->waitForErr("failed: hs1 decrypt failed"));
    road.phone.type("echo alive-$((3+4))\r");
    EXPECT_TRUE(road.phone.readTerminalUntil("alive-7"));
    EXPECT_EQ(road.tmuxClients(), 1);

    // A new handshake on the same connection replaces the peer: its terminal ends, and the new
    // peer starts unattached.
    auto childBefore = childrenOf(road.daemon->pid());
    ASSERT_EQ(childBefore.size(), 1u);
    ASSERT_TRUE(road.phone.handshake(road));
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).empty(); }));
    EXPECT_TRUE(eventually([&] { return road.tmuxClients() == 0; }));
    road.phone.type("echo nothing\r");
    auto list = road.phone.list();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(road.phone.terminal.find("nothing"), std::string::npos);
    road.phone.control(R"({"type":"attach"})");
    EXPECT_TRUE(road.phone.shellReady());
}

TEST(RelayRoad, UnpairedPhonesAndBadFramesGetNoAnswer) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    const std::string client = [&] {
        std::smatch m;
        std::string log = road.daemon->err();
        std::regex_search(log, m, std::regex("relay: client (\\d+) authenticated"));
        return m[1].str();
    }();

    // A stranger's handshake.
    TestPhone stranger;
    ASSERT_TRUE(stranger.connect(road));
    stranger.ws.sendBinary(toString(stranger.mirror.hs1(road.dPub())));
    EXPECT_TRUE(road.daemon->waitForErr("failed: phone not authorized"));
    // A pair request without a window.
    stranger.ws.sendBinary(toString(stranger.mirror.pairRequest(Bytes(32, 1), road.dPub())));
    EXPECT_TRUE(road.daemon->waitForErr("but no active pairing window"));
    EXPECT_FALSE(stranger.ws.read(1).has_value());

    // Frames of unknown kinds, data frames without a peer: silence, no log line.
    const std::string before = road.daemon->err();
    for (std::string f : {std::string("\x02", 1), std::string("\x04", 1), std::string("\x11", 1),
                          std::string("\x10garbage")}) {
        stranger.ws.sendBinary(f);
    }
    // A replayed and a forged data frame from the paired phone are logged and dropped.
    Bytes pt{0x01};
    std::string listMsg = R"({"type":"list"})";
    pt.insert(pt.end(), listMsg.begin(), listMsg.end());
    Bytes frame = road.phone.sess->sealData(pt);
    road.phone.ws.sendBinary(toString(frame));
    ASSERT_TRUE(road.phone.readInner(0x01).has_value());
    road.phone.ws.sendBinary(toString(frame));
    EXPECT_TRUE(
        road.daemon->waitForErr("relay: client " + client + " bad data frame: replayed counter"));
    Bytes forged = road.phone.sess->sealData(pt);
    forged.back() ^= 0x55;
    road.phone.ws.sendBinary(toString(forged));
    EXPECT_TRUE(road.daemon->waitForErr("relay: client " + client + " bad data frame: "));
    // Malformed control messages change nothing and get no answer.
    road.phone.control(R"({"type":"resize","cols":70000,"rows":40})");
    road.phone.control("not json");
    road.phone.sendInner(0x00, "");
    road.phone.sendInner(0x7f, "unknown");
    // The peer still works.
    EXPECT_TRUE(road.phone.list().has_value());
    std::string after = road.daemon->err().substr(before.size());
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
}

TEST(RelayRoad, DeviceTokensAreStoredOnce) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.sendInner(0x02, "  device-token-123  ");
    road.phone.sendInner(0x02, "device-token-123");
    road.phone.sendInner(0x02, "abc");
    EXPECT_TRUE(road.daemon->waitForErr("registered push device abc…"));
    EXPECT_EQ(slurp(road.env.stateDir() + "/devices"), "device-token-123\nabc\n");
    EXPECT_EQ(road.logCount("registered push device device-t…"), 1);
}

TEST(RelayRoad, RelayRestartEndsTerminalsAndThePhoneHandshakesAgain) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.phone.shellReady());
    road.relay.stop();
    ASSERT_TRUE(road.daemon->waitForErr("relay: disconnected (reconnecting)"));
    // Every terminal of the lost connection has ended before the daemon dials again.
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).empty(); }, 5));
    EXPECT_TRUE(road.daemon->waitForErr("relay: dial "));
    ASSERT_TRUE(road.relay.restart());
    EXPECT_TRUE(eventually([&] { return road.logCount("relay: connected to room") == 2; }, 20));

    TestPhone again;
    again.mirror = road.phone.mirror;
    ASSERT_TRUE(again.connect(road));
    ASSERT_TRUE(again.handshake(road));
    EXPECT_TRUE(again.list().has_value());
}

TEST(RelayRoad, FramesOfOneSessionArriveInCounterOrder) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.phone.shellReady());
    // Output and list answers interleave: every frame must open in order (readInner fails the
    // test on a frame that does not).
    road.phone.type("seq 1 200000\r");
    int answers = 0;
    for (int i = 0; i < 20; ++i) {
        road.phone.control(R"({"type":"list"})");
        if (road.phone.readInner(0x01)) ++answers;
    }
    EXPECT_EQ(answers, 20);
    EXPECT_TRUE(road.phone.readTerminalUntil("200000", 60));
}

TEST(RelayRoad, FloodingTerminalLeavesOtherPhonesTheirShare) {
    PairedRoad road;
    ASSERT_TRUE(road.up());
    TestPhone other;
    ASSERT_TRUE(road.pairAndConnect(other));

    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.phone.shellReady());
    // The first phone's terminal prints without pause while that phone reads nothing.
    road.phone.type("yes 0123456789012345678901234567890123456789\r");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Another phone still gets its answers.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(other.list().has_value());
    // Ctrl-C still reaches the flooding terminal.
    road.phone.type("\x03");
    road.phone.terminal.clear();
    EXPECT_TRUE(road.phone.shellReady());
}

}  // namespace
}  // namespace ostrel::test
