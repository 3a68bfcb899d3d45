// ostrel-relay: brokers rooms between one daemon and its phones, accepts the daemons' signed push
// requests and serves the browser phone client.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/platform/base/flags.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/base/version.h"
#include "daemon/platform/net/listen_address.h"
#include "daemon/platform/net/network_address.h"
#include "daemon/platform/os/fs.h"
#include "daemon/platform/os/process.h"
#include "relay/cluster/cluster_rooms.h"
#include "relay/http/server.h"
#include "relay/http/static_site.h"
#include "relay/limits/connection_cap.h"
#include "relay/limits/limit_flags.h"
#include "relay/metrics/metrics_server.h"
#include "relay/push/vapid.h"
#include "relay/push/web_push_setup.h"

namespace asio = boost::asio;
using namespace ostrel;

namespace {

// Ends the process as a command-line problem or a help request asks.
[[noreturn]] void stop(const FlagSet::Stop& stop) {
    exitFor(stop);
}

// The browser client's address as a phone opens it, for the start line: a relay listening on every
// interface is reached by this computer's network address; one on loopback by nobody else.
std::string pageAddress(const std::string& baseURL) {
    auto url = parseUrl(baseURL);
    if (!url) return {};
    std::string host = url->host;
    if (isWildcardHost(host)) host = localNetworkHost().value_or("127.0.0.1");
    std::string page = url->scheme == "wss" ? "https://" : "http://";
    page += hostPort(host, url->port);
    page += "/";
    if (isLoopbackHost(host)) page += " (this computer only)";
    return page;
}

// $STATE_DIRECTORY (its first directory, when systemd names several), else
// ~/.local/state/ostrel-relay; empty when neither is known.
std::string defaultStateDir() {
    if (const char* v = std::getenv("STATE_DIRECTORY"); v != nullptr && *v != '\0') {
        std::string dirs = v;
        return dirs.substr(0, dirs.find(':'));
    }
    auto home = homeDir();
    return home ? joinPath(*home, ".local/state/ostrel-relay") : std::string{};
}

// On each SIGHUP, loads the certificate chain and key again and hands them to the connections
// accepted from then on. A failed load keeps the ones in use. Runs on the I/O thread: the signal
// only wakes it.
asio::awaitable<void> reloadOnHangup(asio::signal_set& hangups, relay::RelayServer& server,
                                     std::string certFile, std::string keyFile) {
    for (;;) {
        boost::system::error_code ec;
        co_await hangups.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (!server.servesTls()) {
            logLine("SIGHUP: no tls certificate, nothing to reload");
            continue;
        }
        auto tls = relay::serverTlsContext(certFile, keyFile);
        if (!tls) {
            logLine("SIGHUP: tls reload failed, still serving the previous certificate: " +
                    tls.message());
            continue;
        }
        server.replaceTls(*tls);
        logLine("SIGHUP: tls certificate reloaded from " + certFile + " and key " + keyFile);
    }
}

// This machine's host name and the port the relay listens on: unique among relay nodes unless two
// run on one machine with one port, which cannot be.
std::string defaultNodeName(const std::string& baseURL) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "relay");
    auto url = parseUrl(baseURL);
    return std::string(host) + ":" + (url ? url->port : std::string("0"));
}

// The NATS URLs for a log line, their passwords masked.
std::string joinNatsList(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& u : urls) {
        if (!out.empty()) out += ',';
        out += relay::maskedNatsUrl(u);
    }
    return out;
}

// A file of secrets that other users can read or change is refused, as ssh refuses such a key.
Status privateFile(const std::string& flag, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error{flag + ": " + path + ": " + std::strerror(errno)};
    if ((st.st_mode & 0006) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Error{flag + ": " + path + " is open to other users (mode " + mode +
                     "); chmod o-rwx it"};
    }
    return {};
}

// "USER:PASSWORD" on the file's first line; the password may hold colons.
Status readNatsUser(const std::string& path, relay::NatsSecurity& sec) {
    if (Status s = privateFile("--nats-user-file", path); !s) return s;
    auto text = readFile(path);
    if (!text) return Error{"--nats-user-file: " + text.message()};
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        return Error{"--nats-user-file: " + path + " does not hold USER:PASSWORD"};
    }
    sec.user = line.substr(0, colon);
    sec.password = line.substr(colon + 1);
    return {};
}

// A whole decimal number; nothing for anything else.
std::optional<long long> parseCount(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (asksForVersion(argc, argv)) {
        printVersion("ostrel-relay");
        return 0;
    }
    ignoreSigpipe();
    std::string listen, tlsCert, tlsKey, pushLog, web, stateDir, vapidSubject, pushTtl;
    std::vector<std::string> pushAllow, natsServers, trustProxy;
    std::string nodeName, natsReplicas, metricsListen;
    std::string natsCreds, natsUserFile, natsTlsCa, natsTlsCert, natsTlsKey;
    relay::LimitFlagText limitFlags;
    FlagSet fs("ostrel-relay");
    fs.defineString("listen", &listen, "127.0.0.1:9800", "host:port to listen on");
    fs.defineString("tls-cert", &tlsCert, "",
                    "certificate chain (PEM) for wss:// and https://; needs --tls-key");
    fs.defineString("tls-key", &tlsKey, "", "private key (PEM) of the certificate");
    fs.defineString("push-log", &pushLog, "", "file that accepted pushes are appended to");
    fs.defineString("web", &web, relay::defaultWebDir(),
                    "directory of the browser client served at / (\"none\" serves nothing)");
    fs.defineString("state", &stateDir, defaultStateDir(),
                    "directory of the relay's VAPID key and its list of gone push subscriptions");
    fs.defineString("vapid-subject", &vapidSubject, "",
                    "contact (mailto: or https: URI) told to push services; needed to send Web "
                    "Push");
    fs.defineString("push-ttl", &pushTtl, "86400",
                    "seconds a push service keeps an undelivered Web Push message");
    fs.defineStrings("push-allow", &pushAllow,
                     "HOST or HOST:PORT also taken as a push service (repeatable, or "
                     "comma-separated); plain http only for loopback");
    fs.defineStrings("nats", &natsServers,
                     "NATS URL (repeatable, or comma-separated) joining this relay to other relay "
                     "nodes into one relay");
    fs.defineString("node", &nodeName, "",
                    "this node's name among the relay nodes (default: host name and port)");
    fs.defineString("nats-replicas", &natsReplicas, "1",
                    "copies the NATS cluster keeps of the rooms' claims, when this node creates "
                    "their bucket");
    fs.defineString("nats-creds", &natsCreds, "",
                    "NATS credentials file (user JWT and seed) this node connects with");
    fs.defineString("nats-user-file", &natsUserFile, "",
                    "file holding USER:PASSWORD this node connects to NATS with");
    fs.defineString("nats-tls-ca", &natsTlsCa, "",
                    "CA certificate (PEM) the NATS servers' certificates are checked against; the "
                    "connection is then TLS or nothing, as with a tls:// URL");
    fs.defineString("nats-tls-cert", &natsTlsCert, "",
                    "client certificate (PEM) shown to NATS; needs --nats-tls-key");
    fs.defineString("nats-tls-key", &natsTlsKey, "", "private key (PEM) of --nats-tls-cert");
    relay::defineLimitFlags(fs, limitFlags);
    fs.defineStrings("trust-proxy", &trustProxy,
                     "CIDR range of proxies whose X-Forwarded-For names the client (repeatable, or "
                     "comma-separated)");
    fs.defineString("metrics-listen", &metricsListen, "",
                    "host:port of a plain-HTTP listener for GET /metrics (empty: none)");
    auto parsed = fs.tryParse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.kind != FlagSet::Outcome::ok) stop(fs.stopFor(parsed));
    if (!parsed.rest.empty()) stop(fs.stopFor("unexpected argument: " + parsed.rest[0]));
    if (auto a = parseListenAddress(listen); !a) {
        stop(fs.stopFor("invalid value " + quote(listen) + " for flag -listen: " + a.message()));
    }
    if (auto a = parseListenAddress(metricsListen); !metricsListen.empty() && !a) {
        stop(fs.stopFor("invalid value " + quote(metricsListen) +
                        " for flag -metrics-listen: " + a.message()));
    }
    if (tlsCert.empty() != tlsKey.empty()) stop(fs.stopFor("--tls-cert and --tls-key go together"));
    if (natsServers.empty() && !nodeName.empty()) stop(fs.stopFor("--node needs --nats"));
    if (nodeName.size() > relay::kMaxNodeNameSize)
        stop(fs.stopFor("--node: longer than 255 bytes"));
    relay::NatsSecurity natsSecurity;
    {
        const bool any = !natsCreds.empty() || !natsUserFile.empty() || !natsTlsCa.empty() ||
                         !natsTlsCert.empty() || !natsTlsKey.empty();
        if (any && natsServers.empty())
            stop(fs.stopFor("--nats-creds, --nats-user-file and --nats-tls-* need --nats"));
        if (!natsCreds.empty() && !natsUserFile.empty()) {
            stop(fs.stopFor("--nats-creds and --nats-user-file: one or the other"));
        }
        if (natsTlsCert.empty() != natsTlsKey.empty()) {
            stop(fs.stopFor("--nats-tls-cert and --nats-tls-key go together"));
        }
        for (const auto& url : natsServers) {
            // The command line is there for every local user to read (ps, /proc).
            if (relay::natsUrlHasCredentials(url)) {
                stop(
                    fs.stopFor("--nats: no user, password or token in the URL, where every local "
                               "user reads it; use --nats-user-file or --nats-creds: " +
                               relay::maskedNatsUrl(url)));
            }
            if (relay::natsUrlWantsTls(url)) natsSecurity.tls = true;
        }
        if (!natsTlsCa.empty() || !natsTlsCert.empty()) natsSecurity.tls = true;
        natsSecurity.credsFile = natsCreds;
        natsSecurity.tlsCa = natsTlsCa;
        natsSecurity.tlsCert = natsTlsCert;
        natsSecurity.tlsKey = natsTlsKey;
    }
    int replicas = 0;
    if (auto r = parseCount(natsReplicas); !r || *r < 1 || *r > 5) {
        stop(fs.stopFor("--nats-replicas: not a number from 1 to 5: " + natsReplicas));
    } else {
        replicas = static_cast<int>(*r);
    }

    auto limits = relay::limitOptions(limitFlags);
    if (!limits) stop(fs.stopFor(limits.message()));
    relay::TrustedProxies proxies;
    for (const auto& p : trustProxy) {
        if (Status s = proxies.add(p); !s) stop(fs.stopFor(s.message()));
    }
    relay::WebPushOptions push;
    for (const auto& a : pushAllow) {
        if (Status s = push.allow.add(a); !s) stop(fs.stopFor(s.message()));
    }
    if (!vapidSubject.empty() && !relay::validVapidSubject(vapidSubject)) {
        stop(fs.stopFor("--vapid-subject: not a mailto: or https: URI: " + vapidSubject));
    }
    {
        char* end = nullptr;
        long long ttl = std::strtoll(pushTtl.c_str(), &end, 10);
        if (pushTtl.empty() || *end != '\0' || ttl < 0 || ttl > 28LL * 24 * 3600) {
            stop(fs.stopFor("--push-ttl: not a number of seconds from 0 to 2419200: " + pushTtl));
        }
        push.ttlSeconds = ttl;
    }
    if (!natsUserFile.empty()) {
        if (Status s = readNatsUser(natsUserFile, natsSecurity); !s) fatal(s.message());
    }
    if (!natsCreds.empty()) {
        if (Status s = privateFile("--nats-creds", natsCreds); !s) fatal(s.message());
    }
    relay::WebPush webPush = relay::startWebPush(stateDir, vapidSubject, std::move(push));

    asio::io_context io(1);
    // SIGHUP reloads the certificate (and is harmless without one) instead of ending the relay.
    asio::signal_set hangups(io, SIGHUP);

    std::shared_ptr<asio::ssl::context> tls;
    if (!tlsCert.empty()) {
        auto ctx = relay::serverTlsContext(tlsCert, tlsKey);
        if (!ctx) fatal(ctx.message());
        tls = *ctx;
    }

    relay::RelayContext ctx;
    ctx.push.log = pushLog;
    // Offered to phones only by a relay that sends Web Push: a phone subscribed with a key that
    // nobody signs with would say its notifications are on and never get one.
    if (webPush.sender) {
        ctx.vapidPublicKey = webPush.key->publicKeyText();
        ctx.push.webPush = webPush.sender.get();
        webPush.sender->countDeliveriesIn(&ctx.metrics);
    }
    ctx.limits.configure(*limits);
    // As many connections as the system lets this process have (the soft limit is often far
    // below the hard one), less the descriptors kept for everything else.
    const relay::DescriptorLimit descriptors = relay::raiseDescriptorLimit();
    ctx.connections.configure(relay::connectionCeiling(descriptors.now), descriptors.now);
    relay::HttpContext site;
    site.trustedProxies = std::move(proxies);
    if (!web.empty() && web != "none") {
        auto files = relay::StaticSite::open(web);
        if (!files) fatal(files.message());
        site.web = std::move(*files);
    }
    relay::RelayServer server(io, ctx, site, tls);
    if (Status s = server.listen(listen); !s) fatal(s.message());
    std::unique_ptr<relay::ClusterRooms> cluster;
    if (!natsServers.empty()) {
        relay::ClusterOptions copts;
        copts.servers = natsServers;
        copts.node = nodeName.empty() ? defaultNodeName(server.baseURL()) : nodeName;
        copts.replicas = replicas;
        copts.security = natsSecurity;
        cluster = std::make_unique<relay::ClusterRooms>(io.get_executor(), ctx, std::move(copts));
        // Pushes that other nodes hand to this one are answered as this node's own.
        cluster->answerPushesWith(
            [&ctx](const std::string& room,
                   const std::string& body) -> asio::awaitable<relay::PushAnswer> {
                relay::PushAnswer answer = co_await relay::handlePushHere(ctx, room, body);
                co_return answer;
            });
        if (Status s = cluster->start(); !s) fatal(s.message());
        ctx.cluster = cluster.get();
        site.cluster = cluster.get();
        logLine("relay node " + cluster->node() + " joined through nats " +
                joinNatsList(natsServers) + (natsSecurity.tls ? " (TLS)" : ""));
    }
    logLine("ostrel-relay listening on " + server.baseURL() +
            (site.web ? ", page " + pageAddress(server.baseURL()) : "") +
            (pushLog.empty() ? "" : " (push log " + pushLog + ")") +
            (site.web ? " (web client from " + site.web->root() + ")" : ""));
    logLine(relay::ceilingLine(ctx.connections.ceiling(), descriptors));
    if (webPush.sender) logLine("web push as " + vapidSubject + " (state in " + stateDir + ")");
    auto metrics = relay::startMetrics(
        io, ctx.metrics,
        [&ctx] {
            return relay::RoomGauges{ctx.rooms.roomCount(), ctx.rooms.daemonCount(),
                                     ctx.rooms.phoneCount()};
        },
        metricsListen);
    asio::co_spawn(io, reloadOnHangup(hangups, server, tlsCert, tlsKey), asio::detached);
    asio::co_spawn(
        io,
        [&server]() -> asio::awaitable<void> {
            Status served = co_await server.serve();
            fatal(served.message());
        },
        asio::detached);
    io.run();
    return 0;
}
