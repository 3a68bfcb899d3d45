#include "tools/phone/relay_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "daemon/platform/net/socket.h"
#include "daemon/platform/net/tls_client.h"
#include "tools/phone/relay_url.h"

namespace ostrel::phone {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

asio::ssl::context& clientTlsContext() {
    static const std::shared_ptr<asio::ssl::context> ctx = newTlsClientContext();
    return *ctx;
}

template <class Stream>
class WsSocket final : public RelaySocket {
  public:
    template <class... Args>
    WsSocket(asio::any_io_executor ex, Args&&... args)
        : RelaySocket(ex), resolver_(ex), ws_(std::forward<Args>(args)...) {}

    asio::awaitable<Status> send(const Bytes& msg) override {
        if (timedOut()) co_return Error{"timed out"};
        beast::error_code ec;
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error{timedOut() ? "timed out" : ec.message()};
        co_return Status{};
    }

    asio::awaitable<Result<Bytes>> receive() override {
        for (;;) {
            if (timedOut()) co_return Error{"timed out"};
            beast::flat_buffer buf;
            beast::error_code ec;
            co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (timedOut()) co_return Error{"timed out"};
                if (ec == websocket::error::closed || ec == asio::error::eof) {
                    std::string why(ws_.reason().reason.data(), ws_.reason().reason.size());
                    co_return Error{"connection closed by the relay" +
                                    (why.empty() ? std::string() : " (" + why + ")")};
                }
                co_return Error{ec.message()};
            }
            if (!ws_.got_binary()) continue;
            auto data = beast::buffers_to_string(buf.data());
            co_return Bytes(data.begin(), data.end());
        }
    }

    asio::awaitable<void> close(Duration timeout) override {
        if (!beast::get_lowest_layer(ws_).socket().is_open()) co_return;
        setDeadline(timeout);
        beast::error_code ec;
        co_await ws_.async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
        clearDeadline();
        shutdownTransport();
    }

  protected:
    asio::awaitable<Status> connect(const std::string& url) override {
        auto u = parseWsURL(url);
        if (!u) co_return u.error();
        if (u->tls != std::is_same_v<Stream, TlsStream>) co_return Error{"wrong stream kind"};
        beast::error_code ec;
        auto endpoints = co_await resolver_.async_resolve(
            u->host, u->port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error{ec.message()};
        co_await beast::get_lowest_layer(ws_).socket().async_connect(
            *endpoints.begin(), asio::redirect_error(asio::use_awaitable, ec));
        for (auto it = std::next(endpoints.begin()); ec && it != endpoints.end(); ++it) {
            beast::error_code closing;
            beast::get_lowest_layer(ws_).socket().close(closing);
            co_await beast::get_lowest_layer(ws_).socket().async_connect(
                *it, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return Error{ec.message()};
        setNoDelay(beast::get_lowest_layer(ws_).socket());
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            auto& tls = ws_.next_layer();
            if (!prepareTlsClient(tls, u->host)) co_return Error{"cannot set the TLS server name"};
            co_await tls.async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Error{"tls: " + ec.message()};
        }
        ws_.read_message_max(kMaxIncomingBytes);
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "ostrel-phone");
        }));
        websocket::response_type res;
        co_await ws_.async_handshake(res, u->hostField, u->target,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (res.result_int() != 0 && res.result() != beast::http::status::switching_protocols) {
                co_return Error{"refused: " + std::to_string(res.result_int()) + " " +
                                std::string(res.reason())};
            }
            co_return Error{ec.message()};
        }
        co_return Status{};
    }

    void shutdownTransport() override {
        resolver_.cancel();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        if (!sock.is_open()) return;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

  private:
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
};

}  // namespace

RelaySocket::RelaySocket(asio::any_io_executor executor) : deadline_(executor) {}

RelaySocket::~RelaySocket() = default;

void RelaySocket::setDeadline(Duration d) {
    unsigned gen = ++generation_;
    deadline_.expires_after(d);
    deadline_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->generation_ != gen) return;
        self->timedOut_ = true;
        self->shutdownTransport();
    });
}

void RelaySocket::clearDeadline() {
    ++generation_;
    deadline_.cancel();
}

asio::awaitable<Result<std::shared_ptr<RelaySocket>>> RelaySocket::open(const std::string& url,
                                                                        Duration timeout) {
    auto u = parseWsURL(url);
    if (!u) co_return u.error();
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<RelaySocket> sock;
    if (u->tls) {
        sock = std::make_shared<WsSocket<TlsStream>>(ex, ex, clientTlsContext());
    } else {
        sock = std::make_shared<WsSocket<beast::tcp_stream>>(ex, ex);
    }
    sock->setDeadline(timeout);
    Status s = co_await sock->connect(url);
    sock->clearDeadline();
    if (!s) {
        co_return Error{"cannot reach relay " + url + ": " +
                        (sock->timedOut() ? std::string("timed out") : s.message())};
    }
    co_return sock;
}

}  // namespace ostrel::phone
