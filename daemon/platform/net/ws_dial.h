// Client WebSocket connections (RFC 6455) over plain TCP ("ws://") or TLS ("wss://").
// TLS verifies the server's certificate against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) and its host name, with SNI. Proxies come from the environment
// (see proxy_env.h) and are reached with an HTTP CONNECT tunnel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;
    // The next message; pings are answered by the connection itself.
    virtual boost::asio::awaitable<Result<WsMessage>> read() = 0;
    // Writes one message. At most one write may be in progress.
    virtual boost::asio::awaitable<Status> write(bool binary, std::string_view data) = 0;
    // Closes the network connection without a WebSocket closing handshake; pending reads and
    // writes fail.
    virtual void closeTransport() = 0;
};

// Opens a connection: TCP (through the proxy when one applies), TLS for wss, and the opening
// handshake, all within `timeout`. No extra headers, no subprotocol, no compression.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> wsDial(
    std::string url, std::chrono::steady_clock::duration timeout);

}  // namespace ostrel
