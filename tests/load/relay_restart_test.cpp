// The relay killed and restarted again and again while a phone is attached and its terminal is
// printing: the daemon reconnects every time, the phone's tmux client is ended every time, and
// the daemon leaks nothing across the rounds. Real ostrel-daemon, ostrel-relay and tmux.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/daemon/relay/relay_fixture.h"
#include "tests/load/load_fixture.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Thirty rounds of a relay connection, a handshake, a terminal and its teardown: measured growth
// is under 2 MiB; a leaked terminal buffer or session per round would add 2 MiB or more.
constexpr double kRssMarginMiB = 6;

TEST(RelayRestarts, DaemonReconnectsAndEndsThePhonesTerminalEveryTime) {
    RelayRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", measuredEnv()));
    const pid_t pid = road.daemon->pid();
    // Pair once; every later round only connects and handshakes.
    ChildProcess pair(binPath("ostrel-daemon"),
                      {"pair", "--json", "--relay", road.relay.url(), "--name", "testbox"},
                      road.env.root());
    ASSERT_EQ(pair.wait(), 0);

    // One phone key for all rounds: paired once, then only connecting and shaking hands.
    const PhoneMirror key;
    constexpr int kRounds = 30;
    int reconnects = 0, terminalsEnded = 0, flowing = 0;
    ProcStats before;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    auto t0 = Clock::now();
    for (int round = 0; round <= kRounds && Clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestPhone phone;
        phone.mirror = key;
        ASSERT_TRUE(phone.connect(road));
        if (round == 0) {
            ASSERT_TRUE(phone.pair(road));
        }
        ASSERT_TRUE(phone.handshake(road)) << road.daemon->err();
        phone.control(R"({"type":"attach"})");
        if (round == 0) {
            // The session's shell prints without end; later rounds reattach to it.
            ASSERT_TRUE(phone.shellReady());
            phone.type("while :; do echo flow-$((6*7)); sleep 0.02; done\r");
        }
        phone.terminal.clear();
        // Output is flowing to the phone when the relay dies.
        if (phone.readTerminalUntil("flow-42", 10)) ++flowing;
        ASSERT_EQ(childrenOf(pid).size(), 1u) << "the phone's tmux client";
        if (round == 0) before = procStats(pid);  // the first round's allocations made
        if (round == kRounds) break;

        road.relay.stop();
        // The lost connection tears the peer down: its tmux client is killed and reaped.
        if (eventually([&] { return childrenOf(pid).empty(); }, 10)) ++terminalsEnded;
        ASSERT_TRUE(road.relay.restart());
        if (eventually([&] { return road.logCount("relay: connected to room ") == round + 2; },
                       20)) {
            ++reconnects;
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The last round's phone is gone now; its terminal goes with the "left" message.
    const ProcStats after = settledStats(pid, before);
    printFigure("relay_restarts",
                std::to_string(reconnects) + "/" + std::to_string(kRounds) +
                    " reconnects, terminals ended " + std::to_string(terminalsEnded) + "/" +
                    std::to_string(kRounds) + ", output flowing " + std::to_string(flowing) + "/" +
                    std::to_string(kRounds + 1) + " rounds, in " + std::to_string(int(took)) +
                    " s, " + statsFigure(before, after));
    EXPECT_EQ(reconnects, kRounds);
    EXPECT_EQ(terminalsEnded, kRounds);
    EXPECT_EQ(flowing, kRounds + 1);
    EXPECT_EQ(road.logCount("relay: disconnected (reconnecting)"), kRounds);
    // Children: the baseline had the phone's tmux client; afterwards there is none.
    before.children = 0;
    expectNoLeak(before, after, kRssMarginMiB);
}

}  // namespace
}  // namespace ostrel::test
