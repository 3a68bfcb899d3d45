// The daemon's local HTTP listener: routes match their path exactly for every method, any other
// path is answered 404. Reading a request's header is limited to 5 seconds once its first byte has
// arrived (the first request of a connection: from the accept); a keep-alive connection waits at
// most a minute for its next request. The number of connections is capped below the process's
// descriptor limit, so that idle clients can never take the descriptors that the relay
// connection, the phones' terminals and the state files need.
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
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"
#include "daemon/platform/net/tcp_listener.h"

namespace ostrel {

namespace http = boost::beast::http;

constexpr std::chrono::seconds kHeaderReadTimeout{5};
// How long a keep-alive connection may wait for its next request before it is closed.
constexpr std::chrono::seconds kIdleKeepAliveTimeout{60};
// Descriptors kept out of the listener's reach: the relay connection, the phones' terminals, the
// state files, the log, tmux's pipes and the blocking pool's reads.
constexpr long kReservedDescriptors = 64;
// Each connection may hold two descriptors (a /ws connection: its socket and its terminal).
constexpr long kDescriptorsPerConnection = 2;
constexpr std::size_t kMinConnections = 8;

// The cap for this process, from its current soft limit on open descriptors.
std::size_t defaultConnectionCap();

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

struct HttpServerLimits {
    std::size_t maxConnections = defaultConnectionCap();
    std::chrono::steady_clock::duration idleTimeout = kIdleKeepAliveTimeout;
};

class HttpServer {
  public:
    // When `maxConnections` are open and another one arrives, the connection that has waited
    // longest for its next request is closed to make room; when none waits, the newcomer is
    // answered 503 and closed at once.
    HttpServer(boost::asio::io_context& io, std::map<std::string, HttpHandler> routes,
               HttpServerLimits limits = {});

    // Opens the listening socket; the error reads like "listen tcp ADDR: bind: reason".
    Status listen(const std::string& address);
    // Accepts connections until the listener fails for good; returns that failure.
    boost::asio::awaitable<Status> serve();
    // The bound port (after listen), for tests that listen on port 0.
    unsigned short port() const;

  private:
    // Reads the requests of one connection and answers each through its route.
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    // Makes room for one more connection; false when every open connection is busy.
    bool makeRoom();
    // Answers 503 on a connection that finds no room, without waiting, and closes it.
    static void refuse(boost::asio::ip::tcp::socket& socket);

    // A connection waiting for its next request, which may be closed to make room.
    struct IdleSlot {
        boost::beast::tcp_stream* stream;
        bool* evicted;
    };

    std::map<std::string, HttpHandler> routes_;
    HttpServerLimits limits_;
    TcpListener listener_;
    // Touched only on the I/O thread, by the connections' tasks.
    std::size_t open_ = 0;
    std::list<IdleSlot> idle_;  // oldest first
};

}  // namespace ostrel
