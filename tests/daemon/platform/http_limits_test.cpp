// The local listener's limits on connections: a keep-alive connection that waits too long for its
// next request is closed, and at the connection cap a newcomer takes the place of the connection
// that has waited longest, or is answered 503 when every connection is busy. An HttpServer with
// small limits on a thread of its own, real sockets on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "daemon/platform/net/http_server.h"
#include "tests/support/health_listener.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using test::HealthListener;

// What arrives within `seconds`, until `done` says the answer is whole or the peer closes.
std::string readAnswer(int fd, double seconds, bool* closed = nullptr) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    if (closed) *closed = false;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            if (got.find("\r\n\r\n") != std::string::npos && got.size() >= 4 &&
                got.compare(got.size() - 1, 1, "\n") == 0)
                return got;
            continue;
        }
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool ask(int fd) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// Whether the server has closed the connection (within `seconds`).
bool closedByServer(int fd, double seconds) {
    bool closed = false;
    readAnswer(fd, seconds, &closed);
    return closed;
}

TEST(HttpLimits, IdleKeepAliveConnectionIsClosedAfterItsTimeLimit) {
    HealthListener l({.maxConnections = 8, .idleTimeout = 300ms});
    int fd = l.dial();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ask(fd));
    EXPECT_NE(readAnswer(fd, 5).find("200 OK"), std::string::npos);
    // A second request within the limit is served on the same connection...
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ask(fd));
    EXPECT_NE(readAnswer(fd, 5).find("200 OK"), std::string::npos);
    // ...and then the idle connection is closed by the server.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByServer(fd, 5));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    ::close(fd);
}

TEST(HttpLimits, AtTheCapTheLongestIdleMakesRoomAndBusyOnesAreKept) {
    constexpr std::size_t kCap = 4;
    HealthListener l({.maxConnections = kCap, .idleTimeout = 60s});
    // Four idle keep-alive connections, oldest first.
    std::vector<int> idle;
    for (std::size_t i = 0; i < kCap; ++i) {
        int fd = l.dial();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ask(fd));
        ASSERT_NE(readAnswer(fd, 5).find("200 OK"), std::string::npos);
        idle.push_back(fd);
        std::this_thread::sleep_for(20ms);
    }
    // Each newcomer is served and pushes out the connection that waited longest; the newcomers
    // stay open (and idle) themselves.
    std::vector<int> newcomers;
    for (std::size_t i = 0; i < 2; ++i) {
        int fd = l.dial();
        ASSERT_GE(fd, 0);
        newcomers.push_back(fd);
        ASSERT_TRUE(ask(fd));
        EXPECT_NE(readAnswer(fd, 5).find("200 OK"), std::string::npos) << "newcomer " << i;
        EXPECT_TRUE(closedByServer(idle[i], 5)) << "oldest idle " << i;
    }
    // The younger idle ones are still served on their connections.
    for (std::size_t i = 2; i < kCap; ++i) {
        ASSERT_TRUE(ask(idle[i]));
        EXPECT_NE(readAnswer(idle[i], 5).find("200 OK"), std::string::npos) << "idle " << i;
    }
    for (int fd : idle)
        ::close(fd);
    for (int fd : newcomers)
        ::close(fd);
    std::this_thread::sleep_for(200ms);  // the server has seen them go

    // Four connections busy in their header (none waits for a next request): a newcomer is
    // answered 503 at once and closed, and the busy ones are still served.
    std::vector<int> busy;
    for (std::size_t i = 0; i < kCap; ++i) {
        int fd = l.dial();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /hea", 8, MSG_NOSIGNAL), 8);
        busy.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // all four taken in by the server
    int extra = l.dial();
    ASSERT_GE(extra, 0);
    ASSERT_TRUE(ask(extra));
    bool closed = false;
    std::string refused = readAnswer(extra, 5, &closed);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_TRUE(closed || closedByServer(extra, 5));
    ::close(extra);
    for (int fd : busy) {
        const std::string rest = "lth HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(rest.size()));
        EXPECT_NE(readAnswer(fd, 5).find("200 OK"), std::string::npos);
        ::close(fd);
    }
}

}  // namespace
}  // namespace ostrel
