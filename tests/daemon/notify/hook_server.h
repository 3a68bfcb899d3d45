// The daemon's HTTP listener with only the /hook route, run in the test process so that the hook
// endpoint can be bound to a push source (a relay client stand-in) before relay mode exists in
// the binary.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

#include "daemon/notify/hook_endpoint.h"
#include "daemon/platform/net/http_server.h"

namespace ostrel::test {

class HookServer {
  public:
    HookServer(std::shared_ptr<const PushSource> push, const std::string& address)
        : server_(io_, {{"/hook", [push](HttpExchange& ex) { return handleHook(ex, push); }}}) {
        listening_ = server_.listen(address);
        if (!listening_) return;
        boost::asio::co_spawn(
            io_, [this]() -> boost::asio::awaitable<void> { co_await server_.serve(); },
            boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HookServer() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    HookServer(const HookServer&) = delete;
    HookServer& operator=(const HookServer&) = delete;

    const Status& listening() const { return listening_; }
    unsigned short port() const { return server_.port(); }

  private:
    boost::asio::io_context io_{1};
    HttpServer server_;
    Status listening_;
    std::thread thread_;
};

}  // namespace ostrel::test
