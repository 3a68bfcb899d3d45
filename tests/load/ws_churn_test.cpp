// Terminal clients by the hundred on /ws: each connects, types, waits for its echo and leaves,
// at most 50 at a time. Every one gets its echo, and afterwards the daemon holds no more
// descriptors, threads, tmux clients or memory than before. Real ostrel-daemon and tmux.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/integration/daemon_fixture.h"
#include "tests/load/load_fixture.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Measured growth after 300 sessions is 2 to 4 MiB (allocator caches, the sanitizer's small
// quarantine); one leaked 32 KiB terminal buffer per session would add 9 MiB.
constexpr double kRssMarginMiB = 6;

TEST(WsChurn, ThreeHundredClientsEachGetTheirEcho) {
    DaemonFixture f;
    // cat echoes each line back twice (the terminal's echo and cat's output) and forks nothing.
    ASSERT_TRUE(f.start({"--cmd", "cat"}, measuredEnv()));
    const pid_t pid = f.daemon->pid();
    {
        WsClient warm;
        ASSERT_TRUE(warm.connect(f.port, f.wsTarget()));
        ASSERT_TRUE(warm.sendBinary("warm\r"));
        ASSERT_TRUE(warm.readUntil("warm"));
    }
    const ProcStats before = settledStats(pid, procStats(pid));

    constexpr int kClients = 300, kAtOnce = 50;
    std::atomic<int> next{0}, echoed{0}, live{0}, peak{0}, maxChildren{0};
    std::atomic<long> slowestMs{0};
    std::mutex failMu;
    std::vector<std::string> failures;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    auto worker = [&] {
        for (int i = next++; i < kClients && Clock::now() < deadline; i = next++) {
            const std::string mark = "m" + std::to_string(i) + "x";
            WsClient ws;
            auto t0 = Clock::now();
            int status = 0;
            int now = ++live;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            bool ok = ws.connect(f.port, f.wsTarget("cols=100&rows=30"), &status);
            ok = ok && ws.sendBinary(mark + "\r") && ws.readUntil(mark, 30);
            long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            long slow = slowestMs.load();
            while (ms > slow && !slowestMs.compare_exchange_weak(slow, ms)) {
            }
            int kids = static_cast<int>(childrenOf(pid).size());
            int most = maxChildren.load();
            while (kids > most && !maxChildren.compare_exchange_weak(most, kids)) {
            }
            --live;
            ws.close();
            if (ok) {
                ++echoed;
            } else {
                std::lock_guard lock(failMu);
                failures.push_back(mark + " (status " + std::to_string(status) + ")");
            }
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kAtOnce; ++t)
        threads.emplace_back(worker);
    for (auto& t : threads)
        t.join();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();

    const ProcStats after = settledStats(pid, before, 30);
    printFigure("ws_churn", std::to_string(echoed.load()) + "/" + std::to_string(kClients) +
                                " echoed, peak " + std::to_string(peak.load()) +
                                " at once (tmux clients up to " +
                                std::to_string(maxChildren.load()) + "), slowest " +
                                std::to_string(slowestMs.load()) + " ms, in " +
                                std::to_string(int(took)) + " s, " + statsFigure(before, after));
    EXPECT_EQ(echoed.load(), kClients) << ::testing::PrintToString(failures);
    EXPECT_LE(peak.load(), kAtOnce);
    expectNoLeak(before, after, kRssMarginMiB);
    // Each of the sessions was logged as attached and as detached.
    const std::string log = f.daemon->err();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("attached to session"), kClients + 1u);
    EXPECT_EQ(count("detached from session"), kClients + 1u);
    // The session itself lives on, and the next client finds it.
    WsClient again;
    ASSERT_TRUE(again.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(again.sendBinary("again\r"));
    EXPECT_TRUE(again.readUntil("again"));
}

}  // namespace
}  // namespace ostrel::test
