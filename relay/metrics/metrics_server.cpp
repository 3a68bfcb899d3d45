#include "relay/metrics/metrics_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "daemon/platform/base/log.h"
#include "daemon/platform/net/socket.h"
#include "relay/metrics/metrics_text.h"

namespace ostrel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A request must arrive whole within this time, and its header and body within these sizes (a
// body is read only to be answered 404).
constexpr std::chrono::seconds kMetricsRequestTimeout{10};
constexpr std::size_t kMetricsMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMetricsMaxBodyBytes = 4 * 1024;

}  // namespace

MetricsServer::MetricsServer(asio::io_context& io, const RelayMetrics& metrics,
                             std::function<RoomGauges()> gauges)
    : metrics_(metrics), gauges_(std::move(gauges)), listener_(io) {}

Status MetricsServer::listen(const std::string& address) {
    return listener_.listen(address);
}

std::string MetricsServer::url() const {
    return "http://" + endpointText(listener_.localEndpoint()) + "/metrics";
}

asio::awaitable<Status> MetricsServer::serve() {
    return listener_.serve([this](tcp::socket socket) { return connection(std::move(socket)); });
}

asio::awaitable<void> MetricsServer::connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMetricsMaxHeaderBytes);
    parser.body_limit(kMetricsMaxBodyBytes);
    beast::error_code ec;
    stream.expires_after(kMetricsRequestTimeout);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        const auto& req = parser.get();
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(false);
        if (req.method() == http::verb::get && req.target() == "/metrics") {
            res.result(http::status::ok);
            res.set(http::field::content_type, kMetricsContentType);
            res.body() = metricsText(metrics_, gauges_());
        } else {
            res.result(http::status::not_found);
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "not found\n";
        }
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

std::unique_ptr<MetricsServer> startMetrics(asio::io_context& io, const RelayMetrics& metrics,
                                            std::function<RoomGauges()> gauges,
                                            const std::string& address) {
    if (address.empty()) return nullptr;
    auto server = std::make_unique<MetricsServer>(io, metrics, std::move(gauges));
    if (Status s = server->listen(address); !s) fatal("metrics: " + s.message());
    logLine("metrics on " + server->url());
    asio::co_spawn(
        io,
        [m = server.get()]() -> asio::awaitable<void> {
            Status served = co_await m->serve();
            fatal("metrics: " + served.message());
        },
        asio::detached);
    return server;
}

}  // namespace ostrel::relay
