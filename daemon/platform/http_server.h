// The daemon's local HTTP listener: routes match their path exactly for every method, any other
// path is answered 404. Reading a request's header is limited to 5 seconds once its first byte has
// arrived (the first request of a connection: from the accept); nothing else has a time-out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/result.h"
#include "daemon/platform/tcp_listener.h"

namespace ostrel {

namespace http = boost::beast::http;

constexpr std::chrono::seconds kHeaderReadTimeout{5};

// One request on a connection. The header has been read; the body has not.
struct HttpExchange {
    boost::beast::tcp_stream& stream;
    boost::beast::flat_buffer& buffer;
    http::request_parser<http::string_body>& parser;
    std::string remote;  // the client's address as "host:port"

    const http::request<http::string_body>& request() const { return parser.get(); }
    // The request target: path and query string.
    std::string target() const { return std::string(parser.get().target()); }

    // Reads the body, up to `limit` bytes; false when it cannot be read or is larger.
    boost::asio::awaitable<bool> readBody(std::uint64_t limit);
    // Writes a complete response, keeping the connection open when the client asked for it.
    boost::asio::awaitable<void> respond(http::status status, const std::string& contentType,
                                         std::string body);

    bool keepAlive = true;  // a handler that takes the connection over sets this to false
};

// A route handler; it runs on the connection's own task.
using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, std::map<std::string, HttpHandler> routes);

    // Opens the listening socket; the error reads like "listen tcp ADDR: bind: reason".
    Status listen(const std::string& address);
    // Accepts connections until the listener fails for good; returns that failure.
    boost::asio::awaitable<Status> serve();
    // The bound port (after listen), for tests that listen on port 0.
    unsigned short port() const;

  private:
    // Reads the requests of one connection and answers each through its route.
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    std::map<std::string, HttpHandler> routes_;
    TcpListener listener_;
};

}  // namespace ostrel
