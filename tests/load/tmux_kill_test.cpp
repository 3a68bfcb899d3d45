// tmux's server killed under a /ws client and a phone attached through the relay: both see the
// tmux client's own last words, the /ws connection is closed, the daemon stays up, and the next
// attach of each starts a fresh server. Real ostrel-daemon, ostrel-relay and tmux.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "daemon/platform/os/process.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/load/load_fixture.h"

namespace ostrel::test {
namespace {

// What tmux's client prints when its server goes away without saying goodbye: "[lost server]"
// before tmux 3.3, "[server exited unexpectedly]" since.
std::string lostServerText() {
    auto v = runCapture("/usr/bin/env", {"tmux", "-V"});
    double version = 0;
    if (v && v->output.rfind("tmux ", 0) == 0) version = std::atof(v->output.c_str() + 5);
    return version >= 3.3 ? "[server exited unexpectedly]" : "[lost server]";
}
// A few rounds of sessions started and lost; margin as in the other load tests.
constexpr double kRssMarginMiB = 6;

bool wsShellReady(WsClient& ws, const std::string& mark) {
    return ws.sendBinary("echo " + mark + "-$((2+3))\r") && ws.readUntil(mark + "-5", 20);
}

TEST(TmuxKilled, ClientsAreToldAndTheNextAttachWorks) {
    PairedRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", measuredEnv()));
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    const pid_t pid = road.daemon->pid();
    const std::string wsTarget = "/ws?token=tok";
    ASSERT_TRUE(healthAnswers(road.daemonPort));

    const std::string lostServer = lostServerText();
    constexpr int kRounds = 3;
    int wsClosed = 0, phoneTold = 0, reattached = 0;
    ProcStats before;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WsClient ws;
        ASSERT_TRUE(ws.connect(road.daemonPort, wsTarget));
        ASSERT_TRUE(wsShellReady(ws, "ws" + std::to_string(round)));
        if (round > 0) {
            ASSERT_TRUE(road.phone.handshake(road))
                << "a new peer replaces the old\n--- daemon log:\n"
                << road.daemon->err() << "--- relay log:\n"
                << road.relay.log();
        }
        road.phone.control(R"({"type":"attach"})");
        ASSERT_TRUE(road.phone.shellReady());
        if (round > 0) ++reattached;
        ASSERT_EQ(childrenOf(pid).size(), 2u) << "one tmux client for each";
        // Baseline with both attached and the first round's allocations made.
        if (round == 1) before = procStats(pid);

        const std::string server = road.env.tmux({"display-message", "-p", "#{pid}"});
        ASSERT_FALSE(server.empty());
        ASSERT_EQ(::kill(std::stoi(server), SIGKILL), 0);

        // The /ws client gets the tmux client's last output, then the daemon closes it.
        if (ws.readUntil(lostServer, 10) && ws.closedByPeer(10)) ++wsClosed;
        // The phone gets the same output through the relay and nothing more.
        if (road.phone.readTerminalUntil(lostServer, 10)) ++phoneTold;
        EXPECT_TRUE(road.daemon->waitForErr("detached from session"));
        EXPECT_TRUE(healthAnswers(road.daemonPort)) << "the daemon stays up";
        // The /ws client's tmux process is reaped; the phone's is reaped at its peer's teardown.
        EXPECT_TRUE(eventually([&] { return childrenOf(pid).size() <= 1; }));
    }
    // The last attach works as well.
    WsClient last;
    ASSERT_TRUE(last.connect(road.daemonPort, wsTarget));
    EXPECT_TRUE(wsShellReady(last, "last"));
    last.close();
    ASSERT_TRUE(road.phone.handshake(road));
    road.phone.control(R"({"type":"attach"})");
    ASSERT_TRUE(road.phone.shellReady());
    ++reattached;
    const ProcStats after = settledStats(pid, before);

    printFigure("tmux_killed", std::to_string(kRounds) + " tmux servers killed: /ws told " +
                                   lostServer + " and closed " + std::to_string(wsClosed) + "/" +
                                   std::to_string(kRounds) + ", phone told " +
                                   std::to_string(phoneTold) + "/" + std::to_string(kRounds) +
                                   ", both reattached " + std::to_string(reattached) + "/" +
                                   std::to_string(kRounds) + ", " + statsFigure(before, after));
    EXPECT_EQ(wsClosed, kRounds);
    EXPECT_EQ(phoneTold, kRounds);
    EXPECT_EQ(reattached, kRounds);
    EXPECT_TRUE(road.daemon->running());
    expectNoLeak(before, after, kRssMarginMiB);
}

}  // namespace
}  // namespace ostrel::test
