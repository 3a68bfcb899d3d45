// The daemon's HTTP listener with one route, GET /health answering "ok\n", on a free port of
// 127.0.0.1 and served on a thread of its own: for tests of the listener itself (its limits, and
// the faults of accept).
#pragma once

#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <thread>

#include "daemon/platform/base/result.h"
#include "daemon/platform/net/http_server.h"

namespace ostrel::test {

class HealthListener {
  public:
    explicit HealthListener(HttpServerLimits limits = {});
    ~HealthListener();  // stops the loop and joins its thread
    HealthListener(const HealthListener&) = delete;
    HealthListener& operator=(const HealthListener&) = delete;

    unsigned short port() const { return server_.port(); }
    // A fresh connection (TCP_NODELAY set); -1 when refused.
    int dial() const;
    // Opens a connection and leaves at once, which wakes the accept.
    void knock() const;
    // One GET /health on a fresh connection: the whole answer, or "" when none comes within 10 s.
    std::string get() const;

    // How the server's accept loop ended, once it has.
    std::future<Status> served;

  private:
    boost::asio::io_context io_;
    HttpServer server_;
    std::thread thread_;
};

}  // namespace ostrel::test
