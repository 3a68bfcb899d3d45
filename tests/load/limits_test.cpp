// The daemon's limits under abuse from outside, found by trying it: idle keep-alive connections
// under a low descriptor limit, a flood of forged handshakes in the relay room, and a relay
// terminal whose tmux session is killed under a phone that stays. Real ostrel-daemon, ostrel-relay
// and tmux on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "daemon/platform/os/process.h"
#include "daemon/protocol/wire.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/load/load_fixture.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A GET /health on `fd`, answered within `seconds` with the whole JSON body.
bool healthOn(int fd, double seconds) {
    if (!sendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    std::string got;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        if (got.rfind("HTTP/1.1 200 OK", 0) == 0 && got.size() > 2 &&
            got.compare(got.size() - 2, 2, "}\n") == 0) {
            return true;
        }
    }
    return false;
}

// 260 keep-alive connections, each answered once and then left idle, under a limit of 256
// descriptors: the daemon keeps room for everyone else (it closes the connections that have
// waited longest), so each newcomer is answered, /health answers afterwards, and the paired
// phone's handshake and session list still work.
TEST(Limits, IdleConnectionsUnderALowDescriptorLimitLockOutNobody) {
    PairedRoad road;
    road.launcher = {"/usr/bin/prlimit", "--nofile=256:256", "--"};
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon());
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    const pid_t pid = road.daemon->pid();

    constexpr int kIdle = 260;
    std::vector<int> fds;
    int answered = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kIdle && secondsSince(t0) < 120; ++i) {
        int fd = dialLoopback(road.daemonPort);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        if (healthOn(fd, 10)) ++answered;
    }
    const int daemonFds = procStats(pid).fds;
    EXPECT_EQ(answered, kIdle);
    EXPECT_LT(daemonFds, 256);
    EXPECT_TRUE(healthAnswers(road.daemonPort));

    // A new handshake (the phone comes back) and a session list, with the idle ones still open.
    ASSERT_TRUE(road.phone.handshake(road)) << road.daemon->err();
    auto list = road.phone.list();
    ASSERT_TRUE(list.has_value()) << road.daemon->err();
    EXPECT_TRUE((*list)["items"].is_array());
    EXPECT_EQ(road.logCount("phone not authorized"), 0) << road.daemon->err();
    printFigure("idle_connections_low_limit",
                std::to_string(answered) + "/" + std::to_string(kIdle) +
                    " idle keep-alive connections answered under a limit of 256 descriptors, " +
                    "daemon at " + std::to_string(daemonFds) + " descriptors");
    for (int fd : fds)
        ::close(fd);
}

// 20,000 random hs1 frames from a stranger in the room (anyone who has seen the room name can
// send them) while the paired phone asks for its session list: every answer comes within a
// second, and the stranger's failures fill a few log lines, not twenty thousand.
TEST(Limits, HandshakeFloodHoldsUpNoPairedPhone) {
    PairedRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon());
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    // The first list runs tmux for the first time: not part of the measure.
    ASSERT_TRUE(road.phone.list().has_value());

    WsClient stranger;
    ASSERT_TRUE(stranger.connect(road.relay.port(), "/room/" + road.room() + "?role=client"));
    constexpr int kFrames = 20000;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        std::mt19937 rng(7);
        std::string frame(kHs1MinSize, '\0');
        auto t0 = Clock::now();
        for (int i = 0; i < kFrames && secondsSince(t0) < 60; ++i) {
            frame[0] = static_cast<char>(kFrameHs1);
            for (size_t b = 1; b < frame.size(); ++b)
                frame[b] = static_cast<char>(rng());
            if (!stranger.sendBinary(frame)) break;
            ++sent;
        }
        done = true;
    });

    std::vector<double> took;
    auto t0 = Clock::now();
    // Lists while the flood goes on, and one after it.
    while (took.size() < 50 && secondsSince(t0) < 90) {
        bool last = done.load();
        auto t = Clock::now();
        auto list = road.phone.list();
        took.push_back(secondsSince(t));
        ASSERT_TRUE(list.has_value()) << "list " << took.size() << "\n" << road.daemon->err();
        if (last) break;
    }
    flood.join();
    double worst = *std::max_element(took.begin(), took.end());
    // The stranger's frames have all reached the daemon once the relay says nothing more is
    // queued; its failure lines are then a handful, with a count of the repeats.
    EXPECT_TRUE(eventually([&] { return road.logCount(" more times)") > 0; }))
        << road.daemon->err().substr(0, 4000);
    const int failureLines = road.logCount("relay: handshake from client ");
    printFigure("hs1_flood", std::to_string(sent.load()) + " random hs1 frames; " +
                                 std::to_string(took.size()) + " session lists, slowest " +
                                 std::to_string(worst) + " s; " + std::to_string(failureLines) +
                                 " handshake failure lines");
    EXPECT_EQ(sent.load(), kFrames);
    EXPECT_LT(worst, 1.0);
    EXPECT_LT(failureLines, 200);
    EXPECT_TRUE(road.daemon->running());
}

// A phone's tmux session is killed while the phone stays: the tmux client that served it is
// reaped at once and its terminal closed, not left a zombie until the phone leaves.
TEST(Limits, KilledSessionsTerminalIsReapedWhileThePhoneStays) {
    PairedRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon("", measuredEnv()));
    ASSERT_TRUE(road.pairAndConnect(road.phone));
    const pid_t pid = road.daemon->pid();
    ASSERT_TRUE(road.phone.list().has_value());
    const ProcStats before = settledStats(pid, procStats(pid));

    road.phone.control(R"({"type":"attach","target":"tmux:victim"})");
    ASSERT_TRUE(road.phone.shellReady());
    ASSERT_EQ(childrenOf(pid).size(), 1u);
    road.env.tmux({"kill-session", "-t", "victim"});

    const ProcStats after = settledStats(pid, before);
    printFigure("killed_session_reaped", statsFigure(before, after));
    EXPECT_EQ(after.children, 0);
    EXPECT_EQ(after.zombies, 0);
    EXPECT_LE(after.fds, before.fds) << "the terminal's descriptor is still open";
    // The phone is still there: typing goes nowhere, and a list is still answered.
    road.phone.type("ignored\r");
    EXPECT_TRUE(road.phone.list().has_value());
    EXPECT_EQ(road.logCount(" left\n"), 0) << road.daemon->err();
}

}  // namespace
}  // namespace ostrel::test
