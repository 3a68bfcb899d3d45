// ostrel-relay under a limit of 256 descriptors while one address opens 300 connections, asking
// for phones' WebSockets in random rooms (half of them never finishing the request) and holding
// on: the relay refuses what is past its limits for that address, stays below its descriptor
// limit, and a daemon returning from another address (127.0.0.2) still authenticates, with its
// phone's round trips going through. Real ostrel-relay with its default limits; the daemon
// scripted over a WebSocket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/load/load_fixture.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(RelayDescriptors, FloodFromOneAddressUnderALowDescriptorLimitLocksOutNoDaemon) {
    RelayFixture f;
    f.relay.launcher = {"/usr/bin/prlimit", "--nofile=256:256", "--"};
    ASSERT_TRUE(f.relay.start({"--web", "none"}, measuredEnv()));
    const pid_t pid = f.relay.pid();
    const ProcStats before = procStats(pid);

    constexpr int kSockets = 300;
    std::vector<int> fds;
    int dialled = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kSockets && secondsSince(t0) < 60; ++i) {
        int fd = dialLoopback(f.relay.port());
        if (fd < 0) continue;
        fds.push_back(fd);
        ++dialled;
        // Every other one stops in the middle of its request, as a slow client does, and holds
        // its connection until the relay's request time-out.
        const std::string request = "GET " +
                                    RelayFixture::roomTarget(newDaemonKey().room, "client") +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
        sendAll(fd, i % 2 == 0 ? request + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                               : request);
    }
    ASSERT_TRUE(f.relay.waitForLog("connection from 127.0.0.1 refused")) << f.relay.log();
    EXPECT_TRUE(f.relay.waitForLog("room upgrade from 127.0.0.1 refused")) << f.relay.log();
    const int floodFds = procStats(pid).fds;

    // The daemon comes back from another address, with all 300 still held, and its phone's
    // messages go through both ways.
    ScriptedDaemon d(f.relay.port());
    d.ws().bindTo("127.0.0.2");
    ASSERT_TRUE(d.join()) << f.relay.log();
    ASSERT_TRUE(f.relay.waitForLog("room " + d.room() + ": daemon authenticated from 127.0.0.2"));
    WsClient phone;
    phone.bindTo("127.0.0.2");
    ASSERT_TRUE(phone.connect(f.relay.port(), RelayFixture::roomTarget(d.room(), "client")));
    int trips = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string keys = "keys-" + std::to_string(i);
        if (!phone.sendBinary(keys)) break;
        auto m = d.next(10);
        if (!m || m->left || toString(m->frame) != keys || !d.sendTo(m->client, m->frame)) break;
        auto back = phone.read(10);
        if (!back || back->data != keys) break;
        ++trips;
    }
    EXPECT_EQ(trips, 20);
    EXPECT_LT(floodFds, 256);
    EXPECT_EQ(f.relay.log().find("accept: "), std::string::npos) << f.relay.log();

    for (int fd : fds)
        ::close(fd);
    phone.close();
    d.ws().close();
    const ProcStats after = settledStats(pid, before);
    printFigure("relay_flood_low_descriptor_limit",
                std::to_string(dialled) + " connections from one address under a limit of 256 " +
                    "descriptors: relay at " + std::to_string(floodFds) +
                    " descriptors, daemon from another address authenticated, " +
                    std::to_string(trips) + "/20 round trips, " + statsFigure(before, after));
    EXPECT_LE(after.fds, before.fds);
    EXPECT_TRUE(f.relay.running());
}

}  // namespace
}  // namespace ostrel::test
