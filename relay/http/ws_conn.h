// RelayConn over a Beast WebSocket stream, plain (tcp_stream) or TLS (ssl_stream).
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/rooms/conn.h"

namespace ostrel::relay {

template <class Stream>
class WsConn final : public RelayConn {
  public:
    WsConn(websocket::stream<Stream> ws, std::string remote)
        : RelayConn(ws.get_executor(), std::move(remote)), ws_(std::move(ws)) {}

    asio::awaitable<std::optional<RelayMessage>> read() override {
        boost::beast::flat_buffer buf;
        boost::beast::error_code ec;
        co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            setLastError(ec.message());
            co_return std::nullopt;
        }
        co_return RelayMessage{ws_.got_binary(), boost::beast::buffers_to_string(buf.data())};
    }

  protected:
    asio::awaitable<bool> writeMessage(const RelayMessage& m) override {
        boost::beast::error_code ec;
        ws_.binary(m.binary);
        co_await ws_.async_write(asio::buffer(m.data),
                                 asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    asio::awaitable<void> writeClose(const websocket::close_reason& reason) override {
        boost::beast::error_code ec;
        co_await ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    }

    void shutdownTransport() override {
        boost::beast::error_code ec;
        auto& sock = boost::beast::get_lowest_layer(ws_).socket();
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

  private:
    websocket::stream<Stream> ws_;
};

}  // namespace ostrel::relay
