// The daemon's local listener under requests from strangers: wrong tokens and malformed requests
// by the thousand, and connections that trickle their header. Every one is refused or cut off,
// /health and /ws keep answering, and nothing leaks. Real ostrel-daemon on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/integration/daemon_fixture.h"
#include "tests/load/load_fixture.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident memory after thousands of short connections: the sanitizer's quarantine and the
// allocator's caches keep some freed memory, about 1 to 3 MiB in measurements; a per-request leak
// of even 1 KiB would show as 2 MiB here, a leak of a connection's buffers as far more.
constexpr double kRssMarginMiB = 6;

std::string wsUpgrade(const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One /health and one terminal session, so that the baseline holds what the first ones allocate
// for good (the blocking pool's threads, the allocator's arenas).
void warmUp(const DaemonFixture& f) {
    ASSERT_TRUE(healthAnswers(f.port));
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(ws.sendBinary("warm\r"));
    ASSERT_TRUE(ws.readUntil("warm"));
    ws.close();
    ASSERT_TRUE(f.daemon->waitForErr("detached from session"));
}

TEST(HttpAbuse, WrongTokensAndMalformedRequestsAreRefused) {
    DaemonFixture f;
    ASSERT_TRUE(f.start({"--cmd", "cat"}, measuredEnv()));
    const pid_t pid = f.daemon->pid();
    // Warm up every path once, so that the baseline includes what the first request allocates.
    warmUp(f);
    ASSERT_EQ(statusOf(rawExchange(f.port, wsUpgrade("/ws?token=warm"))), 401);
    const ProcStats before = settledStats(pid, procStats(pid));

    struct Malformed {
        const char* name;
        std::string request;
        int status;  // the answer expected; 0 when the daemon closes without one
    };
    const std::vector<Malformed> malformed = {
        {"header line without colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"NUL in the method", std::string("G\0T /health HTTP/1.1\r\n\r\n", 24), 400},
        {"no version", "GET /health\r\n\r\n", 400},
        {"negative length", "POST /hook HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"two lengths", "POST /hook HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400},
        {"bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"header over 64 KiB",
         "GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 400},
        {"TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
        {"right token, no WebSocket key",
         "GET " + f.wsTarget() +
             " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         400},
        {"bad escape in the token", wsUpgrade("/ws?token=%zz"), 401},
    };

    int refused = 0, healthy = 0, healthChecks = 0;
    std::vector<std::string> failures;
    auto t0 = Clock::now();
    for (int i = 0; i < 2000 && secondsSince(t0) < 120; ++i) {
        std::string request;
        int want;
        std::string name;
        if (i % 2 == 0) {
            request = wsUpgrade("/ws?token=wrong-" + std::to_string(i) + "&cols=80&rows=24");
            want = 401;
            name = "wrong token";
        } else {
            const auto& m = malformed[static_cast<size_t>(i / 2) % malformed.size()];
            request = m.request;
            want = m.status;
            name = m.name;
        }
        int got = statusOf(rawExchange(f.port, request));
        if (got == want) {
            ++refused;
        } else if (failures.size() < 10) {
            failures.push_back(name + ": " + std::to_string(got));
        }
        if (i % 100 == 99) {
            ++healthChecks;
            if (healthAnswers(f.port)) ++healthy;
        }
    }
    const double took = secondsSince(t0);
    const ProcStats after = settledStats(pid, before);
    printFigure("http_refusals", std::to_string(refused) + "/2000 refused (1000 wrong tokens, " +
                                     "1000 malformed) in " + std::to_string(int(took)) +
                                     " s, /health " + std::to_string(healthy) + "/" +
                                     std::to_string(healthChecks) + ", " +
                                     statsFigure(before, after));
    EXPECT_EQ(refused, 2000) << ::testing::PrintToString(failures);
    EXPECT_EQ(healthy, 20);
    EXPECT_EQ(healthChecks, 20);
    // Every wrong token was logged, and no terminal was started for any of them.
    size_t rejected = 0;
    const std::string log = f.daemon->err();
    for (size_t p = log.find("bad or missing token"); p != std::string::npos;
         p = log.find("bad or missing token", p + 1)) {
        ++rejected;
    }
    EXPECT_EQ(rejected, 1000u + 1 + 100);  // the warm-up and the bad escapes included
    EXPECT_EQ(log.find("attached to session"), log.rfind("attached to session"))
        << "a terminal was started besides the warm-up's";
    expectNoLeak(before, after, kRssMarginMiB);
    EXPECT_TRUE(healthAnswers(f.port));
}

// Connections that send their header one byte a second are cut off once the header time limit
// (5 seconds) has passed, while /health and /ws go on answering.
TEST(HttpAbuse, TricklingHeadersAreCutOffAtTheTimeLimit) {
    DaemonFixture f;
    ASSERT_TRUE(f.start({"--cmd", "cat"}, measuredEnv()));
    const pid_t pid = f.daemon->pid();
    warmUp(f);
    const ProcStats before = settledStats(pid, procStats(pid));

    constexpr int kSlow = 200;
    const std::string header =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
    struct Slow {
        int fd = -1;
        Clock::time_point opened;
        double cutAfter = -1;  // seconds from opening to the daemon closing it
        size_t sent = 0;
    };
    std::vector<Slow> slow(kSlow);
    for (auto& s : slow) {
        s.fd = dialLoopback(f.port);
        ASSERT_GE(s.fd, 0);
        s.opened = Clock::now();
    }
    int healthy = 0, healthChecks = 0, wsAnswers = 0, wsChecks = 0;
    auto t0 = Clock::now();
    auto nextByte = t0;
    int open = kSlow;
    // Bounded: the limit is 5 s, so everything must be over well within 20 s.
    while (open > 0 && secondsSince(t0) < 20) {
        if (Clock::now() >= nextByte) {
            for (auto& s : slow) {
                if (s.cutAfter < 0 && s.sent < header.size() &&
                    sendAll(s.fd, header.substr(s.sent, 1))) {
                    ++s.sent;
                }
            }
            nextByte += std::chrono::seconds(1);
            // While they hang (2 to 4 seconds in), the listener still answers others.
            double at = secondsSince(t0);
            if (at > 1.5 && at < 4.5) {
                ++healthChecks;
                if (healthAnswers(f.port)) ++healthy;
                ++wsChecks;
                WsClient ws;
                int status = 0;
                const std::string mark = "alive-" + std::to_string(wsChecks);
                if (ws.connect(f.port, f.wsTarget(), &status) && ws.sendBinary(mark + "\r") &&
                    ws.readUntil(mark, 10)) {
                    ++wsAnswers;
                }
            }
        }
        std::vector<pollfd> fds;
        for (auto& s : slow) {
            if (s.cutAfter < 0) fds.push_back({s.fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 50);
        for (auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[512];
            if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // an answer? none due
            auto it = std::find_if(slow.begin(), slow.end(), [&](auto& s) { return s.fd == p.fd; });
            it->cutAfter = secondsSince(it->opened);
            --open;
        }
    }
    double first = 1e9, last = 0;
    int inWindow = 0;
    for (auto& s : slow) {
        if (s.cutAfter >= 0) {
            first = std::min(first, s.cutAfter);
            last = std::max(last, s.cutAfter);
            // Cut at the limit: not before 5 s, and not long after it (a loaded machine with
            // sanitizers may be a second late).
            if (s.cutAfter >= 4.9 && s.cutAfter < 7.5) ++inWindow;
        }
        ::close(s.fd);
    }
    const ProcStats after = settledStats(pid, before);
    char cut[96];
    std::snprintf(cut, sizeof cut, "%d/%d cut off after %.1f-%.1f s", kSlow - open, kSlow,
                  first > 1e8 ? 0.0 : first, last);
    printFigure("slow_headers", std::string(cut) + ", /health " + std::to_string(healthy) + "/" +
                                    std::to_string(healthChecks) + " and /ws " +
                                    std::to_string(wsAnswers) + "/" + std::to_string(wsChecks) +
                                    " while hanging, " + statsFigure(before, after));
    EXPECT_EQ(open, 0);
    EXPECT_EQ(inWindow, kSlow);
    EXPECT_GE(healthChecks, 2);
    EXPECT_EQ(healthy, healthChecks);
    EXPECT_EQ(wsAnswers, wsChecks);
    expectNoLeak(before, after, kRssMarginMiB);
}

}  // namespace
}  // namespace ostrel::test
