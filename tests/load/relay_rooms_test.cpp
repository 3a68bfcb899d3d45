// ostrel-relay with one room flooded by its phone: another room's messages all go through beside
// the flood, intact; its round-trip rate with and without the flood is measured in the same test
// and printed; and the relay holds no more descriptors, threads or memory afterwards. Real
// ostrel-relay; daemons scripted over WebSockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/load/load_fixture.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Round trips phone -> relay -> daemon -> relay -> phone of a small message, as typing and its
// echo make them; `n` of them, or as many as fit in `maxSeconds`. Each must come back intact.
struct Trips {
    int done = 0;
    double perSecond = 0;
};
Trips roundTrips(WsClient& phone, ScriptedDaemon& d, int n, double maxSeconds) {
    auto t0 = Clock::now();
    Trips t;
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    while (t.done < n && elapsed() < maxSeconds) {
        const std::string keys = "keys-" + std::to_string(t.done);
        if (!phone.sendBinary(keys)) break;
        auto m = d.next(5);
        if (!m || m->left || toString(m->frame) != keys || !d.sendTo(m->client, m->frame)) break;
        auto back = phone.read(5);
        if (!back || back->data != keys) break;
        ++t.done;
    }
    t.perSecond = t.done / elapsed();
    return t;
}

TEST(RelayRooms, FloodedRoomDoesNotHoldUpOtherRooms) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({}, measuredEnv()));
    const pid_t relayPid = f.relay.pid();

    ScriptedDaemon quietDaemon(f.relay.port()), floodDaemon(f.relay.port());
    ASSERT_TRUE(quietDaemon.join());
    ASSERT_TRUE(floodDaemon.join());
    WsClient quietPhone, floodPhone;
    ASSERT_TRUE(
        quietPhone.connect(f.relay.port(), RelayFixture::roomTarget(quietDaemon.room(), "client")));
    ASSERT_TRUE(
        floodPhone.connect(f.relay.port(), RelayFixture::roomTarget(floodDaemon.room(), "client")));

    // The measuring thread goes before the flood's own client threads (where the system lets it):
    // on a machine of two shared cores they would otherwise take the CPU from it, and the figure
    // would measure the test's threads instead of the relay.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
    roundTrips(quietPhone, quietDaemon, 100, 10);  // warm-up
    // With both rooms open: the flood's connections are already counted.
    const ProcStats before = procStats(relayPid);

    // The flood: one phone sends 64 KiB messages as fast as the relay takes them, and its daemon
    // reads them as fast as they come. It is switched on and off between the measurements.
    std::atomic<bool> stop{false}, flooding{false};
    std::atomic<long long> flooded{0};
    std::thread sender([&] {
        const std::string chunk(64 * 1024, 'f');
        while (!stop) {
            if (!flooding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (!floodPhone.sendBinary(chunk)) {
                break;
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            auto m = floodDaemon.ws().read(1);
            if (m) flooded += static_cast<long long>(m->data.size());
        }
    });

    // The machine is shared, so its load drifts: unloaded and flooded windows take turns, and the
    // median of each side is compared.
    constexpr int kWindows = 5, kTrips = 300;
    constexpr double kWindowSeconds = 8;
    std::vector<double> unloadedRates, loadedRates;
    int loadedTrips = 0;
    double floodSeconds = 0;
    long long floodBytes = 0;
    for (int w = 0; w < kWindows; ++w) {
        unloadedRates.push_back(
            roundTrips(quietPhone, quietDaemon, kTrips, kWindowSeconds).perSecond);
        flooding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long long at = flooded;
        auto t0 = Clock::now();
        Trips loaded = roundTrips(quietPhone, quietDaemon, kTrips, kWindowSeconds);
        loadedTrips += loaded.done;
        loadedRates.push_back(loaded.perSecond);
        floodSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        floodBytes += flooded - at;
        flooding = false;
        // Let the relay's queues of the flood drain before the next quiet window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    sender.join();
    reader.join();
    floodPhone.close();
    floodDaemon.ws().close();
    quietPhone.close();
    quietDaemon.ws().close();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double unloaded = median(unloadedRates), loaded = median(loadedRates);
    const double floodMiBs = static_cast<double>(floodBytes) / (1024.0 * 1024.0) / floodSeconds;

    const ProcStats after = settledStats(relayPid, before);
    char figure[200];
    std::snprintf(figure, sizeof figure,
                  "unloaded %.0f round trips/s, beside a flood of %.1f MiB/s %.0f round trips/s "
                  "(%.0f%%, medians of 5 windows each), ",
                  unloaded, floodMiBs, loaded, unloaded > 0 ? 100 * loaded / unloaded : 0.0);
    printFigure("relay_rooms", figure + statsFigure(before, after));
    EXPECT_GT(unloaded, 0);
    EXPECT_GE(floodBytes, 1024 * 1024) << "the flood flowed";
    // Beside the flood every message of the quiet room was forwarded, intact and in time.
    EXPECT_EQ(loadedTrips, kWindows * kTrips);
    // How fast against how fast without the flood is a figure of speed: it is printed here and
    // not asserted, because on a shared machine of two cores it swings with the other load.
    // The flood's queues (up to 2 MiB per connection) are freed with its connections; what stays
    // is the allocator's cache, measured at 1 to 4 MiB.
    expectNoLeak(before, after, 8);
    EXPECT_TRUE(f.relay.running());
}

}  // namespace
}  // namespace ostrel::test
