// The relay's listener: plain HTTP and WebSocket, or both over TLS when it has a certificate.
// Routes: /room/<room>?role=daemon|client (WebSocket), POST /push/<room>, and GET or HEAD of the
// browser client's files when it serves them; anything else 404.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/platform/base/result.h"
#include "daemon/platform/net/tcp_listener.h"
#include "relay/http/client_address.h"
#include "relay/http/static_site.h"
#include "relay/rooms/context.h"

namespace ostrel::relay {

// A request (or the TLS handshake before it) must arrive whole within this time.
constexpr std::chrono::seconds kRequestTimeout{10};
// The largest request header the relay reads.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// A TLS context for serving with the certificate chain and key in PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> serverTlsContext(const std::string& certFile,
                                                                    const std::string& keyFile);

class ClusterRooms;

// Answers a push for a room of this node with the room's push key.
boost::asio::awaitable<PushAnswer> handlePushHere(RelayContext& ctx, const std::string& room,
                                                  const std::string& body);

// What the HTTP side has beside what every connection shares.
struct HttpContext {
    std::optional<StaticSite> web;    // the browser client's files at "/", when served
    TrustedProxies trustedProxies;    // peers whose X-Forwarded-For names the client
    ClusterRooms* cluster = nullptr;  // asked about pushes for rooms held on other nodes
};

class RelayServer {
  public:
    // `tls` is null for plain ws:// and http://.
    RelayServer(boost::asio::io_context& io, RelayContext& ctx, const HttpContext& site,
                std::shared_ptr<boost::asio::ssl::context> tls);

    // Opens the listening socket on "host:port" (port 0 picks a free one).
    Status listen(const std::string& address);
    // Accepts connections until the listener fails; returns that failure.
    boost::asio::awaitable<Status> serve();
    // The base URL that daemons and phones use, "ws://HOST:PORT" or "wss://HOST:PORT".
    std::string baseURL() const;
    bool servesTls() const { return tls_ != nullptr; }
    // Hands `tls` (not null) to the connections accepted from now on, in place of the current
    // context; connections already accepted keep the one they started with. Called on the I/O
    // thread, like everything of the server.
    void replaceTls(std::shared_ptr<boost::asio::ssl::context> tls);

  private:
    boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket);

    RelayContext& ctx_;
    const HttpContext& site_;
    // The context for new connections; each connection holds its own reference. Touched only on
    // the I/O thread.
    std::shared_ptr<boost::asio::ssl::context> tls_;
    TcpListener listener_;
};

}  // namespace ostrel::relay
