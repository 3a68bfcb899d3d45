// A listening TCP socket: opened on "host:port", accepting connections until it fails for good.
// Shared by the daemon's local listener and the development relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "daemon/platform/base/result.h"
#include "daemon/platform/net/socket.h"

namespace ostrel {

class TcpListener {
  public:
    explicit TcpListener(boost::asio::io_context& io);

    // Opens the listening socket; the error reads like "listen tcp ADDR: bind: reason". Port 0
    // picks a free port.
    Status listen(const std::string& address);
    // The next connection, with TCP_NODELAY set: every connection here carries keystrokes, which
    // must not wait for the peer's delayed acknowledgement. Errors that pass (a shortage of
    // descriptors, buffers or memory, a connection gone before it was taken, the network errors
    // Linux reports for a pending connection) are retried after a pause that grows from 5 ms to
    // 1 s; any other error is returned as "accept: reason" and ends the listener.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept();
    // Accepts connections until accept fails for good, starting handle on its own coroutine for
    // each one; returns that failure.
    using ConnectionHandler =
        std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
    boost::asio::awaitable<Status> serve(ConnectionHandler handle);
    // The bound endpoint (after listen).
    boost::asio::ip::tcp::endpoint localEndpoint() const;

  private:
    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::chrono::milliseconds retry_{0};
};

}  // namespace ostrel
