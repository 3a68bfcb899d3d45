#include "daemon/platform/net/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

#include "daemon/platform/base/query.h"
#include "daemon/platform/net/http_read_errors.h"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

asio::awaitable<bool> HttpExchange::readBody(std::uint64_t limit) {
    if (parser.is_done()) co_return true;
    // A declared length is checked here; the parser checks it only while reading the header.
    if (auto declared = parser.content_length(); declared && *declared > limit) {
        keepAlive = false;
        co_return false;
    }
    parser.body_limit(limit);
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        keepAlive = false;
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> HttpExchange::respond(http::status status, const std::string& contentType,
                                            std::string body) {
    http::response<http::string_body> res{status, parser.get().version()};
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    // A request whose body was never read leaves bytes on the connection: close it then.
    bool keep = keepAlive && parser.get().keep_alive() && parser.is_done();
    res.keep_alive(keep);
    res.prepare_payload();
    beast::error_code ec;
    if (parser.get().method() == http::verb::head) {
        // The answer to HEAD is the header alone (its Content-Length that of the body a GET
        // would get); a body here would be read as the start of the next answer.
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep) keepAlive = false;
}

namespace {

// The connection cap for a process whose descriptor limit is `limit`.
std::size_t connectionCapFor(long limit) {
    if (limit <= 0) return kMinConnections;
    long cap = (limit - kReservedDescriptors) / kDescriptorsPerConnection;
    return std::max(kMinConnections, static_cast<std::size_t>(std::max(cap, 0L)));
}

}  // namespace

std::size_t defaultConnectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return connectionCapFor(1024);
    }
    return connectionCapFor(static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)));
}

HttpServer::HttpServer(asio::io_context& io, std::map<std::string, HttpHandler> routes,
                       HttpServerLimits limits)
    : routes_(std::move(routes)), limits_(limits), listener_(io) {}

bool HttpServer::makeRoom() {
    if (open_ < limits_.maxConnections) return true;
    if (idle_.empty()) return false;
    IdleSlot oldest = idle_.front();
    idle_.pop_front();
    *oldest.evicted = true;
    --open_;
    // Closing releases the descriptor now; the connection's pending read then ends its task.
    beast::error_code ec;
    oldest.stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    oldest.stream->socket().close(ec);
    return true;
}

void HttpServer::refuse(tcp::socket& socket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
    // A fresh socket's send buffer takes the whole answer; nothing here waits.
    int fd = socket.native_handle();
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The request's bytes that have already arrived are read, so that closing sends the answer
    // and a FIN instead of resetting the connection.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

unsigned short HttpServer::port() const {
    return listener_.localEndpoint().port();
}

Status HttpServer::listen(const std::string& address) {
    return listener_.listen(address);
}

asio::awaitable<Status> HttpServer::serve() {
    return listener_.serve(
        [this](tcp::socket socket) { return serveConnection(std::move(socket)); });
}

asio::awaitable<void> HttpServer::serveConnection(tcp::socket socket) {
    if (!makeRoom()) {
        refuse(socket);
        co_return;
    }
    ++open_;
    // A connection closed to make room was uncounted by the one that closed it.
    bool evicted = false;
    struct Counted {
        std::size_t& open;
        const bool& evicted;
        ~Counted() {
            if (!evicted) --open;
        }
    } counted{open_, evicted};

    beast::error_code ec;
    std::string remote = endpointText(socket.remote_endpoint(ec));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        if (!first && buffer.size() == 0) {
            // Idle keep-alive: wait a limited time for the next request's first bytes, ready to
            // be closed earlier when a new connection needs the room.
            auto slot = idle_.insert(idle_.end(), IdleSlot{&stream, &evicted});
            stream.expires_after(limits_.idleTimeout);
            auto n = co_await stream.async_read_some(buffer.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
            if (evicted) co_return;
            idle_.erase(slot);
            if (ec) break;
            buffer.commit(n);
        }
        first = false;
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);  // each handler sets its own limit in readBody
        stream.expires_after(kHeaderReadTimeout);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec) {
            if (!peerWentAway(ec)) {
                auto bad = badRequestAnswer("400 Bad Request");
                co_await http::async_write(stream, bad,
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            break;
        }
        HttpExchange ex{stream, buffer, parser, remote};
        std::string_view rawPath = parser.get().target();
        if (auto q = rawPath.find('?'); q != std::string_view::npos) rawPath = rawPath.substr(0, q);
        // Routes match the decoded path, so "/%68ealth" is "/health".
        auto path = unescapePath(rawPath);
        if (!path) {
            co_await ex.respond(http::status::bad_request, "text/plain; charset=utf-8",
                                "400 Bad Request");
            break;
        }
        auto route = routes_.find(*path);
        if (route == routes_.end()) {
            co_await ex.respond(http::status::not_found, "text/plain; charset=utf-8",
                                "404 page not found\n");
        } else {
            co_await route->second(ex);
        }
        if (!ex.keepAlive) break;
    }
    if (stream.socket().is_open()) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
}

}  // namespace ostrel
