#include "tests/support/health_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/test_env.h"

namespace ostrel::test {

namespace asio = boost::asio;

HealthListener::HealthListener(HttpServerLimits limits)
    : server_(io_,
              {{"/health",
                [](HttpExchange& ex) -> asio::awaitable<void> {
                    co_await ex.respond(http::status::ok, "text/plain", "ok\n");
                }}},
              limits) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0").ok());
    served = asio::co_spawn(io_, server_.serve(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
}

HealthListener::~HealthListener() {
    io_.stop();
    thread_.join();
}

int HealthListener::dial() const {
    return dialLoopback(port());
}

void HealthListener::knock() const {
    int fd = dial();
    if (fd >= 0) ::close(fd);
}

std::string HealthListener::get() const {
    int fd = dial();
    if (fd < 0) return "";
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace ostrel::test
