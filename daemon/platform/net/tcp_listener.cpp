#include "daemon/platform/net/tcp_listener.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "daemon/platform/net/listen_address.h"

namespace ostrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors of accept that pass: a shortage of descriptors, buffers or memory, a connection that
// went away before it was taken, and the network errors Linux reports for a pending connection.
bool acceptErrorPasses(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLongestAcceptRetry{1000};

}  // namespace

TcpListener::TcpListener(asio::io_context& io) : io_(io), acceptor_(io) {}

Status TcpListener::listen(const std::string& address) {
    std::string prefix = "listen tcp " + address + ": ";
    auto parsed = parseListenAddress(address);
    if (!parsed) return Error{prefix + parsed.message()};
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(parsed->host.empty() ? "0.0.0.0" : parsed->host,
                                    std::to_string(parsed->port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return Error{prefix + (ec ? ec.message() : std::string("no such host"))};
    }
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (ec) return Error{prefix + "socket: " + ec.message()};
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
        acceptor_.close();
        return Error{prefix + "bind: " + ec.message()};
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close();
        return Error{prefix + "listen: " + ec.message()};
    }
    return {};
}

asio::awaitable<Result<tcp::socket>> TcpListener::accept() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            retry_ = std::chrono::milliseconds(0);
            setNoDelay(socket);
            co_return socket;
        }
        if (!acceptErrorPasses(ec)) co_return Error{"accept: " + ec.message()};
        // Wait a little, longer each time it happens again, then accept again.
        retry_ =
            retry_.count() == 0 ? kFirstAcceptRetry : std::min(retry_ * 2, kLongestAcceptRetry);
        asio::steady_timer pause(io_, retry_);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<Status> TcpListener::serve(ConnectionHandler handle) {
    for (;;) {
        auto socket = co_await accept();
        if (!socket) co_return Error{socket.message()};
        asio::co_spawn(io_, handle(std::move(*socket)), asio::detached);
    }
}

tcp::endpoint TcpListener::localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

}  // namespace ostrel
