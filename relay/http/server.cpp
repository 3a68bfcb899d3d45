#include "relay/http/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/platform/base/log.h"
#include "daemon/platform/os/fs.h"
#include "relay/cluster/cluster_rooms.h"
#include "relay/http/client_address.h"
#include "relay/http/request_handler.h"
#include "relay/http/ws_conn.h"
#include "relay/push/endpoint.h"
#include "relay/rooms/daemon_session.h"
#include "relay/rooms/phone_session.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// How long, and how much, the relay reads from a client it is leaving after a refused request.
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

// Ends a connection whose request was not read whole: after the answer, the client's remaining
// bytes are read and dropped for a moment, so that the close does not reset the connection
// before the client has read the answer.
template <class Stream>
asio::awaitable<void> drainAndClose(Stream& stream) {
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    tcp.expires_after(kDrainTimeout);
    std::array<char, 16384> buf;
    for (std::size_t total = 0; total < kMaxDrainBytes;) {
        std::size_t n = co_await tcp.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    tcp.socket().close(ec);
}

// Hands an upgraded connection to the daemon or phone side of its room.
template <class Stream>
asio::awaitable<void> serveWebSocket(RelayContext& ctx, Stream stream,
                                     const http::request<http::string_body>& req, std::string room,
                                     bool isDaemon, std::string remote) {
    // The WebSocket layer has its own time-outs from here on.
    beast::get_lowest_layer(stream).expires_never();
    websocket::stream<Stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kIdleTimeout, true});
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    ws.set_option(pmd);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        logLine("room " + room + ": opening handshake from " + remote + " failed: " + ec.message());
        co_return;
    }
    auto conn = std::make_shared<WsConn<Stream>>(std::move(ws), remote);
    if (isDaemon) {
        co_await serveDaemon(ctx, conn, room);
    } else {
        co_await servePhone(ctx, conn, room);
    }
}

// The X-Forwarded-For values of a request, each of the header's lines in order.
std::vector<std::string_view> forwardedFor(const http::request<http::string_body>& req) {
    std::vector<std::string_view> lines;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
        lines.emplace_back(it->value().data(), it->value().size());
    }
    return lines;
}

// A push is answered where its room's daemon authenticated: on another node, that node is asked;
// here, it is handled here.
asio::awaitable<PushAnswer> routePush(RelayContext& ctx, const HttpContext& site,
                                      const std::string& room, const std::string& body) {
    if (site.cluster != nullptr) {
        if (auto node = site.cluster->pushNode(room)) {
            PushAnswer forwarded = co_await site.cluster->forwardPush(*node, room, body);
            co_return forwarded;
        }
    }
    PushAnswer answer = co_await handlePushHere(ctx, room, body);
    co_return answer;
}

// Serves the HTTP requests of one connection; a WebSocket upgrade takes the connection over.
// `remote` is the peer's "host:port" and `peer` its address; from a trusted proxy, each request's
// client is the one its X-Forwarded-For names.
template <class Stream>
asio::awaitable<void> serveHttp(RelayContext& ctx, const HttpContext& site, Stream stream,
                                std::string remote, asio::ip::address peer) {
    const bool proxied = site.trustedProxies.contains(peer);
    beast::flat_buffer buffer;
    bool unread = false;  // the connection ends with bytes of a request not read
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxPushBodyBytes);
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (auto answer = answerReadFailure(parser.get(), ec)) {
                co_await http::async_write(stream, *answer,
                                           asio::redirect_error(asio::use_awaitable, ec));
                unread = true;
            }
            break;
        }
        const auto& req = parser.get();
        RequestOutcome outcome = handleRequest(req, site.web ? &*site.web : nullptr);
        if (auto* upgrade = std::get_if<RoomUpgrade>(&outcome)) {
            // A proxy's connection is counted against the client it carries once it is that
            // client's WebSocket; a direct one was counted when it was accepted.
            const asio::ip::address client =
                proxied ? clientAddress(peer, forwardedFor(req), site.trustedProxies) : peer;
            RelayLimits::Slot slot;
            if (proxied) slot = ctx.limits.admitConnection(client);
            if ((proxied && !slot) || !ctx.limits.admitUpgrade(client)) {
                TextAnswer res =
                    textAnswer(req, http::status::too_many_requests, "too many requests\n");
                res.keep_alive(false);
                co_await http::async_write(stream, res,
                                           asio::redirect_error(asio::use_awaitable, ec));
                break;
            }
            // Named, not a temporary: GCC 12 destroys a temporary argument of a co_await
            // expression twice.
            const std::string from = proxied ? client.to_string() : remote;
            co_await serveWebSocket(ctx, std::move(stream), req, upgrade->room, upgrade->daemon,
                                    from);
            co_return;
        }
        bool keepAlive = false;
        if (auto* file = std::get_if<FileAnswer>(&outcome)) {
            co_await http::async_write(stream, *file,
                                       asio::redirect_error(asio::use_awaitable, ec));
            keepAlive = file->keep_alive();
        } else {
            TextAnswer res;
            if (auto* push = std::get_if<PushDelivery>(&outcome)) {
                // Named, not temporaries: GCC 12 mishandles temporaries with destructors in a
                // co_await expression.
                PushAnswer a = co_await routePush(ctx, site, push->room, req.body());
                ctx.metrics.pushAnswered(a.status == 202);
                res = textAnswer(req, static_cast<http::status>(a.status), std::move(a.text));
            } else {
                res = std::move(std::get<TextAnswer>(outcome));
            }
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            keepAlive = res.keep_alive();
        }
        if (ec || !keepAlive) break;
    }
    if (unread) {
        co_await drainAndClose(stream);
        co_return;
    }
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
}

// Why OpenSSL could not use a PEM file: its own reason, except for a file that holds no PEM at
// all, which OpenSSL reports in terms of its decoders ("unsupported", "no start line").
std::string tlsFileProblem(const std::string& file, const beast::error_code& ec) {
    auto text = readFile(file);
    if (text && text->find("-----BEGIN ") == std::string::npos) return "not a PEM file";
    return ec.message();
}

}  // namespace

asio::awaitable<PushAnswer> handlePushHere(RelayContext& ctx, const std::string& room,
                                           const std::string& body) {
    // Named, not a temporary: GCC 12 destroys a temporary argument of a co_await expression
    // twice.
    const std::optional<SecretBytes> key = ctx.rooms.pushKey(room);
    PushAnswer answer = co_await handlePush(ctx.push, ctx.limits, room, key, body);
    co_return answer;
}

Result<std::shared_ptr<asio::ssl::context>> serverTlsContext(const std::string& certFile,
                                                             const std::string& keyFile) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) return Error{"tls certificate " + certFile + ": " + tlsFileProblem(certFile, ec)};
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return Error{"tls key " + keyFile + ": " + tlsFileProblem(keyFile, ec)};
    return ctx;
}

RelayServer::RelayServer(asio::io_context& io, RelayContext& ctx, const HttpContext& site,
                         std::shared_ptr<asio::ssl::context> tls)
    : ctx_(ctx), site_(site), tls_(std::move(tls)), listener_(io) {}

Status RelayServer::listen(const std::string& address) {
    return listener_.listen(address);
}

std::string RelayServer::baseURL() const {
    return std::string(tls_ ? "wss://" : "ws://") + endpointText(listener_.localEndpoint());
}

void RelayServer::replaceTls(std::shared_ptr<asio::ssl::context> tls) {
    if (tls) tls_ = std::move(tls);
}

asio::awaitable<Status> RelayServer::serve() {
    return listener_.serve([this](tcp::socket socket) { return connection(std::move(socket)); });
}

asio::awaitable<void> RelayServer::connection(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint peerEndpoint = socket.remote_endpoint(ec);
    if (ec) co_return;  // gone already; the socket closes here
    std::string remote = endpointText(peerEndpoint);
    const asio::ip::address peer = plainAddress(peerEndpoint.address());
    // Every connection, a trusted proxy's too, takes a descriptor while it is open; past the
    // ceiling it is closed at once, before it waits for anything.
    ConnectionCap::Ticket ticket = ctx_.connections.admit(peer);
    if (!ticket) {
        socket.close(ec);
        co_return;
    }
    // Counted against its address while it is open, unless it comes from a trusted proxy (whose
    // clients are counted by the addresses it forwards). Refused, it is closed at once: it holds
    // no descriptor, and costs no more than its accept.
    RelayLimits::Slot slot;
    if (!site_.trustedProxies.contains(peer)) {
        slot = ctx_.limits.admitConnection(peer);
        if (!slot) {
            socket.close(ec);
            co_return;
        }
    }
    // The context for this connection, held while it is served even when a reload replaces tls_.
    // (The connection's SSL object also holds its own reference to OpenSSL's context, so a
    // WebSocket that outlives this coroutine keeps working too.)
    const std::shared_ptr<asio::ssl::context> tls = tls_;
    if (!tls) {
        beast::tcp_stream stream(std::move(socket));
        co_await serveHttp(ctx_, site_, std::move(stream), remote, peer);
        co_return;
    }
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        logLine("tls handshake from " + remote + " failed: " + ec.message());
        beast::get_lowest_layer(stream).socket().close(ec);
        co_return;
    }
    co_await serveHttp(ctx_, site_, std::move(stream), remote, peer);
}

}  // namespace ostrel::relay
