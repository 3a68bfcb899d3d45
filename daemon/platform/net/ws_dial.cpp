#include "daemon/platform/net/ws_dial.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/net/proxy_env.h"
#include "daemon/platform/net/socket.h"
#include "daemon/platform/net/tls_client.h"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

std::string describe(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    return ec.message();
}

template <class Stream>
class WsConnectionImpl : public WsConnection {
  public:
    // `keep` holds what the stream needs for its life (the TLS context).
    WsConnectionImpl(websocket::stream<Stream> ws, std::shared_ptr<void> keep = nullptr)
        : keep_(std::move(keep)), ws_(std::move(ws)) {}

    asio::awaitable<Result<WsMessage>> read() override {
        beast::flat_buffer buf;
        beast::error_code ec;
        co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error{describe(ec)};
        co_return WsMessage{ws_.got_binary(), beast::buffers_to_string(buf.data())};
    }

    asio::awaitable<Status> write(bool binary, std::string_view data) override {
        beast::error_code ec;
        ws_.binary(binary);
        co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error{describe(ec)};
        co_return Status{};
    }

    void closeTransport() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  private:
    std::shared_ptr<void> keep_;  // destroyed after the stream
    websocket::stream<Stream> ws_;
};

template <class Stream>
void configure(websocket::stream<Stream>& ws) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // No decorator: the opening request carries only the handshake's own headers.
}

// The WebSocket opening handshake on a connected (and, for wss, secured) stream.
template <class Stream>
asio::awaitable<Result<std::unique_ptr<WsConnection>>> openingHandshake(
    websocket::stream<Stream> ws, std::string host, std::string target,
    std::shared_ptr<void> keep = nullptr) {
    configure(ws);
    beast::error_code ec;
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"websocket: " + describe(ec)};
    beast::get_lowest_layer(ws).expires_never();
    co_return std::unique_ptr<WsConnection>(
        std::make_unique<WsConnectionImpl<Stream>>(std::move(ws), std::move(keep)));
}

// Asks the proxy for a tunnel to host:port.
asio::awaitable<Status> connectTunnel(beast::tcp_stream& stream, const Url& proxy,
                                      const std::string& authority) {
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (proxy.hasUserinfo) {
        req.set(http::field::proxy_authorization, "Basic " + base64(proxy.userinfo));
    }
    beast::error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"proxy: " + describe(ec)};
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(stream, buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"proxy: " + describe(ec)};
    if (parser.get().result_int() != 200) {
        co_return Error{"proxy: CONNECT " + authority + " -> " +
                        std::to_string(parser.get().result_int()) + " " +
                        std::string(parser.get().reason())};
    }
    co_return Status{};
}

// The addresses of host:port, or beast::error::timeout when the lookup has not answered within
// `timeout`. The system's lookup cannot be interrupted: one that is given up goes on by itself
// and its answer is dropped, so the dial ends at its deadline whatever the name servers do.
asio::awaitable<tcp::resolver::results_type> lookUp(const std::string& host,
                                                    const std::string& port,
                                                    std::chrono::steady_clock::duration timeout,
                                                    beast::error_code& ec) {
    struct Lookup {
        Lookup(const asio::any_io_executor& ex, std::chrono::steady_clock::duration timeout)
            : resolver(ex), answered(ex, timeout) {}
        tcp::resolver resolver;
        asio::steady_timer answered;  // expires at the deadline, cancelled by the answer
        bool done = false;
        beast::error_code ec;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, timeout);
    lookup->resolver.async_resolve(
        host, port, [lookup](const beast::error_code& e, tcp::resolver::results_type results) {
            lookup->done = true;
            lookup->ec = e;
            lookup->results = std::move(results);
            lookup->answered.cancel();
        });
    beast::error_code waited;
    co_await lookup->answered.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (!lookup->done) {
        lookup->resolver.cancel();
        ec = beast::error::timeout;
        co_return tcp::resolver::results_type{};
    }
    ec = lookup->ec;
    co_return lookup->results;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsConnection>>> wsDial(
    std::string urlText, std::chrono::steady_clock::duration timeout) {
    auto url = parseUrl(urlText);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
        co_return Error{"malformed ws or wss URL"};
    }
    const bool secure = url->scheme == "wss";
    Url httpTarget = *url;
    httpTarget.scheme = secure ? "https" : "http";
    auto proxy = proxyFor(httpTarget);
    if (!proxy) co_return proxy.error();

    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    stream.expires_after(timeout);

    const std::string& dialHost = *proxy ? (*proxy)->host : url->host;
    const std::string& dialPort = *proxy ? (*proxy)->port : url->port;
    const std::string authority = hostPort(url->host, url->port);
    beast::error_code ec;
    auto endpoints = co_await lookUp(dialHost, dialPort, timeout, ec);
    if (ec) co_return Error{"dial tcp " + hostPort(dialHost, dialPort) + ": " + describe(ec)};
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"dial tcp " + hostPort(dialHost, dialPort) + ": " + describe(ec)};
    setNoDelay(stream.socket());
    if (*proxy) {
        Status tunnel = co_await connectTunnel(stream, **proxy, authority);
        if (!tunnel) co_return Error{tunnel.message()};
    }

    // The Host header carries the port only when the URL names one.
    std::string hostHeader = url->hasPort                               ? authority
                             : url->host.find(':') != std::string::npos ? "[" + url->host + "]"
                                                                        : url->host;

    if (!secure) {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        co_return co_await openingHandshake(std::move(ws), hostHeader, url->target);
    }

    // One context per connection: the trust store is read when the connection is made.
    auto ctx = newTlsClientContext();
    using TlsStream = ssl::stream<beast::tcp_stream>;
    websocket::stream<TlsStream> ws(std::move(stream), *ctx);
    auto& tls = ws.next_layer();
    if (!prepareTlsClient(tls, url->host)) co_return Error{"tls: cannot set server name"};
    co_await tls.async_handshake(ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"tls: " + describe(ec)};
    co_return co_await openingHandshake(std::move(ws), hostHeader, url->target, ctx);
}

}  // namespace ostrel
