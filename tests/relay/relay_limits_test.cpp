// The real ostrel-relay's limits from outside: connections per client address, room upgrades per
// address a second, pushes per room a minute; each refusal a closed socket or a 429 with one log
// line per address every 10 s; a room from another address carrying on beside a flood; and
// X-Forwarded-For taken only from a trusted proxy, its client counted on its own. Loopback has
// many addresses: 127.0.0.2 is "another client".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/load/load_fixture.h"
#include "tests/relay/relay_peers.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A request that the relay answers 404 and keeps the connection open after.
constexpr const char* kKeepAliveRequest = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Whether `fd` has an answer starting with "HTTP/1.1 404" within `seconds`.
bool answered404(int fd, double seconds = 10) {
    std::string got;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && got.size() < 12) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.rfind("HTTP/1.1 404", 0) == 0;
}

// Whether the relay closes `fd` (end of stream or a reset) within `seconds`, having sent nothing.
bool closedSilently(int fd, double seconds = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[64];
        return ::recv(fd, buf, sizeof buf, 0) <= 0;
    }
    return false;
}

// The relay's metrics listener on its own port, and one value read from it.
struct Metrics {
    unsigned short port = freePort();
    std::vector<std::string> flags() const {
        return {"--metrics-listen", "127.0.0.1:" + std::to_string(port)};
    }
    std::string text() const {
        auto r = runCapture("/usr/bin/curl",
                            {"-s", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
        return r ? r->output : "";
    }
    // The value of the sample `name` (with its labels), -1 when there is none.
    long long value(const std::string& name) const {
        const std::string all = "\n" + text();
        auto at = all.find("\n" + name + " ");
        if (at == std::string::npos) return -1;
        return std::stoll(all.substr(at + name.size() + 2));
    }
};

// Opens a phone's WebSocket in a fresh room, from `source` when given, with the headers; the
// HTTP status of the handshake (101 when open), kept open in `ws`.
int upgrade(WsClient& ws, unsigned short port, const std::string& source = "",
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    if (!source.empty()) ws.bindTo(source);
    for (const auto& [k, v] : headers)
        ws.addHeader(k, v);
    int status = 0;
    ws.connect(port, RelayFixture::roomTarget(newDaemonKey().room, "client"), &status);
    return status;
}

TEST(RelayLimits, ConnectionsPastTheLimitOfOneAddressAreClosedAndLoggedOnce) {
    RelayFixture f;
    Metrics m;
    auto flags = m.flags();
    flags.insert(flags.end(), {"--max-conns-per-addr", "4", "--web", "none"});
    ASSERT_TRUE(f.relay.start(flags));

    // Four connections, each answered once and kept open.
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) {
        int fd = dialLoopback(f.relay.port());
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        ASSERT_TRUE(sendAll(fd, kKeepAliveRequest));
        ASSERT_TRUE(answered404(fd)) << "connection " << i;
    }
    // Six more from the same address: each closed at once, without an answer.
    for (int i = 0; i < 6; ++i) {
        int fd = dialLoopback(f.relay.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, kKeepAliveRequest);
        EXPECT_TRUE(closedSilently(fd)) << "connection " << i;
        ::close(fd);
    }
    // Another address is not held up, and one line tells the six refusals of the first.
    const std::string other = f.curl({"--interface", "127.0.0.2", f.relay.httpURL("/nothing")});
    EXPECT_EQ(lastLine(other), "404") << other;
    const std::string line = "connection from 127.0.0.1 refused: 4 connections open from 127.0.0.1";
    EXPECT_TRUE(logHasLine(f.relay.process(), {line}));
    EXPECT_EQ(countOf(f.relay.log(), "refused: 4 connections open"), 1u) << f.relay.log();
    EXPECT_EQ(m.value("ostrel_relay_refused_by_limit_total{limit=\"conns_per_addr\"}"), 6);

    // One closed, one more may come.
    ::close(open.back());
    open.pop_back();
    bool again = eventually([&] {
        int fd = dialLoopback(f.relay.port());
        bool ok = fd >= 0 && sendAll(fd, kKeepAliveRequest) && answered404(fd, 2);
        if (fd >= 0) {
            if (ok)
                open.push_back(fd);
            else
                ::close(fd);
        }
        return ok;
    });
    EXPECT_TRUE(again) << f.relay.log();
    for (int fd : open)
        ::close(fd);
}

TEST(RelayLimits, UpgradesPastTheRateAre429AndAQuietRoomElsewhereKeepsItsRoundTrips) {
    RelayFixture f;
    Metrics m;
    auto flags = m.flags();
    flags.insert(flags.end(), {"--upgrades-per-sec", "5"});
    ASSERT_TRUE(f.relay.start(flags));

    // The quiet room: its daemon and phone come from 127.0.0.2.
    ScriptedDaemon quiet(f.relay.port());
    quiet.ws().bindTo("127.0.0.2");
    ASSERT_TRUE(quiet.join());
    Phone phone;
    phone.ws.bindTo("127.0.0.2");
    ASSERT_TRUE(phone.join(f.relay.port(), quiet.room()));

    // 127.0.0.1 opens phones in random rooms as fast as it can, each closed again.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0}, refused{0}, other{0};
    std::thread flood([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 400 && !stop && Clock::now() < deadline; ++i) {
            WsClient ws;
            int status = upgrade(ws, f.relay.port());
            (status == 101 ? opened : status == 429 ? refused : other)++;
        }
    });
    // Meanwhile the quiet room's round trips all come back, and another phone of it may join.
    ASSERT_TRUE(eventually([&] { return refused > 0; }, 20)) << f.relay.log();
    int trips = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string keys = "keys-" + std::to_string(i);
        if (!phone.ws.sendBinary(keys)) break;
        auto frame = nextFrame(quiet);
        if (!frame || frame->second != keys || !quiet.sendTo(frame->first, toBytes(keys))) break;
        if (phone.next() != keys) break;
        ++trips;
    }
    Phone late;
    late.ws.bindTo("127.0.0.2");
    EXPECT_TRUE(late.join(f.relay.port(), quiet.room()));
    stop = true;
    flood.join();
    EXPECT_EQ(trips, 50);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"room upgrade from 127.0.0.1 refused: over 5 a second"}));
    // One line per 10 s at most, however many were refused.
    EXPECT_LE(countOf(f.relay.log(), "room upgrade from 127.0.0.1 refused"), 3u);
    EXPECT_EQ(countOf(f.relay.log(), "room upgrade from 127.0.0.2"), 0u);
    EXPECT_EQ(m.value("ostrel_relay_refused_by_limit_total{limit=\"upgrades_per_sec\"}"),
              refused.load());
}

TEST(RelayLimits, PushesPastTheRoomsRateAre429OnlyForThatRoom) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({"--pushes-per-min", "3"}));
    ScriptedDaemon busy(f.relay.port()), calm(f.relay.port());
    ASSERT_TRUE(busy.join());
    ASSERT_TRUE(calm.join());
    ASSERT_TRUE(f.relay.waitForLog("room " + calm.room() + ": daemon authenticated"));
    ASSERT_TRUE(f.relay.waitForLog("room " + busy.room() + ": daemon authenticated"));
    auto post = [&](const std::string& room, const std::string& body) {
        return f.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                       f.relay.httpURL("/push/" + room)});
    };
    auto signedBy = [](ScriptedDaemon& d, const std::string& title) {
        return pushBody(d.pushKey(), d.room(), d.key().pub, title, "b", unixSeconds(), {"tok"});
    };
    const std::string forged =
        pushBody(Bytes(32, 7), calm.room(), calm.key().pub, "forged", "b", unixSeconds(), {"tok"});
    struct Case {
        const char* name;
        std::string room;
        std::string body;
        const char* status;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"first", busy.room(), signedBy(busy, "p1"), "202", "accepted"},
        {"second", busy.room(), signedBy(busy, "p2"), "202", "accepted"},
        {"third", busy.room(), signedBy(busy, "p3"), "202", "accepted"},
        {"fourth within the minute", busy.room(), signedBy(busy, "p4"), "429", "too many requests"},
        {"fifth within the minute", busy.room(), signedBy(busy, "p5"), "429", "too many requests"},
        // Pushes that fail their check use up nothing of the room's: a stranger who knows the
        // room's name cannot silence its daemon.
        {"forged, 1", calm.room(), forged, "403", "bad mac"},
        {"forged, 2", calm.room(), forged, "403", "bad mac"},
        {"forged, 3", calm.room(), forged, "403", "bad mac"},
        {"forged, 4", calm.room(), forged, "403", "bad mac"},
        {"another room", calm.room(), signedBy(calm, "c1"), "202", "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string res = post(c.room, c.body);
        EXPECT_EQ(lastLine(res), c.status) << res;
        EXPECT_NE(res.find(c.answer), std::string::npos) << res;
    }
    const std::string line = "push for room " + busy.room() + " rejected: rate limit";
    EXPECT_TRUE(logHasLine(f.relay.process(), {line}));
    EXPECT_EQ(countOf(f.relay.log(), line), 1u) << f.relay.log();
    // The refused ones were not delivered.
    const std::string log = slurp(f.pushLog);
    EXPECT_EQ(countOf(log, "\"title\":\"p"), 3u) << log;
    EXPECT_EQ(countOf(log, "\"title\":\"p4\""), 0u) << log;
}

// A phone's WebSocket asked for in a fresh room from `source`, on a raw socket kept open in
// `fd`: the answer's status (101 when open), 0 when the relay closed the connection without an
// answer, -1 when no answer came within `seconds`.
int rawUpgrade(unsigned short port, const std::string& source, int& fd, double seconds = 5) {
    fd = dialLoopbackFrom(source, port);
    if (fd < 0) return 0;
    const std::string request = "GET " + RelayFixture::roomTarget(newDaemonKey().room, "client") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!sendAll(fd, request)) return 0;
    std::string got;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (got.find("\r\n\r\n") == std::string::npos) {
        if (Clock::now() >= end) return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// A daemon and its phone from `source`, with one round trip through the relay.
bool phoneServed(unsigned short port, const std::string& source) {
    ScriptedDaemon d(port);
    d.ws().bindTo(source);
    Phone phone;
    phone.ws.bindTo(source);
    return d.join() && talksWith(phone, port, d, "keys", "echo");
}

// ostrel-relay under a low descriptor limit, with WebSockets held from six loopback addresses.
// With a soft limit below the hard one, the relay raises it at its start and holds them all.
// With both at 256 it holds as many as its ceiling (192: the rest of its descriptors serve files,
// NATS and push services) and closes the others at once, with a line every 10 s, instead of
// running out of descriptors, when a new phone's handshake and a page request would wait until
// others closed. Either way a phone is served and `GET /` answered while there is room.
TEST(RelayLimits, OpenConnectionsStayBelowTheDescriptorLimit) {
    struct Case {
        const char* name;
        const char* nofile;
        std::vector<std::string> startLine;  // parts of the relay's line about its ceiling
        bool allHeld;                        // whether every WebSocket of the flood is held
    };
    const std::vector<Case> cases = {
        {"soft limit 256 under a hard 1024",
         "--nofile=256:1024",
         {"at most 896 connections open at once (descriptor limit 1024, raised from 256)"},
         true},
        {"both limits 256",
         "--nofile=256:256",
         {"at most 192 connections open at once (descriptor limit 256)"},
         false},
    };
    constexpr int kAddresses = 6;
    constexpr int kPerAddress = 50;  // below the limit per address, 64
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        f.relay.launcher = {"/usr/bin/prlimit", c.nofile, "--"};
        ASSERT_TRUE(f.relay.start({"--web", "none", "--upgrades-per-sec", "0"})) << f.relay.log();
        EXPECT_TRUE(logHasLine(f.relay.process(), c.startLine)) << f.relay.log();

        // Each asked for at once; each answered or closed, none left waiting.
        std::vector<std::vector<int>> held(kAddresses);
        int open = 0, closed = 0, waiting = 0;
        for (int a = 0; a < kAddresses; ++a) {
            const std::string source = "127.0.0." + std::to_string(10 + a);
            for (int i = 0; i < kPerAddress && waiting < 3; ++i) {
                int fd = -1;
                const int status = rawUpgrade(f.relay.port(), source, fd);
                (status == 101 ? open : status == -1 ? waiting : closed)++;
                if (status == 101) {
                    held[a].push_back(fd);
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        EXPECT_EQ(waiting, 0) << f.relay.log();
        EXPECT_EQ(f.relay.log().find("accept: "), std::string::npos) << f.relay.log();
        if (c.allHeld) {
            EXPECT_EQ(open, kAddresses * kPerAddress);
        } else {
            EXPECT_EQ(open, 192);
            EXPECT_EQ(closed, kAddresses * kPerAddress - 192);
            const std::string line =
                "refused: 192 connections open, the most this relay takes (descriptor limit 256)";
            EXPECT_TRUE(logHasLine(f.relay.process(), {"connection from 127.0.0.1", line}))
                << f.relay.log();
            EXPECT_GE(countOf(f.relay.log(), line), 1u);
            EXPECT_LE(countOf(f.relay.log(), line), 3u) << f.relay.log();
            // Full: a page request from elsewhere is closed at once rather than left waiting.
            const int fd = dialLoopbackFrom("127.0.0.3", f.relay.port());
            ASSERT_GE(fd, 0);
            sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_TRUE(closedSilently(fd, 5));
            ::close(fd);
            // One address lets go: there is room again.
            for (int fd : held[0])
                ::close(fd);
            held[0].clear();
        }
        EXPECT_TRUE(eventually([&] {
            return lastLine(f.curl({"--max-time", "5", "--interface", "127.0.0.3",
                                    f.relay.httpURL("/")})) == "404";
        })) << f.relay.log();
        EXPECT_TRUE(phoneServed(f.relay.port(), "127.0.0.2")) << f.relay.log();
        for (auto& fds : held)
            for (int fd : fds)
                ::close(fd);
    }
}

// Refused push requests (not JSON, a bad MAC, rooms without a daemon), thousands of them, get
// the refusal log's lines: one per room and reason every 10 s, each telling how many it left
// out, for at most 16 rooms and reasons at a time; an accepted push still gets its line.
TEST(RelayLimits, ThousandsOfRefusedPushesWriteAFewLines) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({"--web", "none"}));
    ScriptedDaemon d(f.relay.port());
    ASSERT_TRUE(d.join());
    ASSERT_TRUE(f.relay.waitForLog("room " + d.room() + ": daemon authenticated"));
    const std::string forged =
        pushBody(Bytes(32, 7), d.room(), d.key().pub, "forged", "b", unixSeconds(), {"tok"});
    auto request = [](const std::string& room, const std::string& body) {
        return "POST /push/" + room +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Batches of 100 requests, each batch on one connection, its answers read before the next.
    constexpr int kBatches = 30;
    constexpr int kBatch = 100;
    int answered = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(90);
    for (int b = 0; b < kBatches && Clock::now() < deadline; ++b) {
        std::string batch;
        for (int i = 0; i < kBatch; ++i) {
            switch (i % 3) {
                case 0:
                    batch += request(d.room(), "{not json");
                    break;
                case 1:
                    batch += request(d.room(), forged);
                    break;
                default: {
                    const DaemonKey stranger = newDaemonKey();
                    batch +=
                        request(stranger.room, pushBody(Bytes(32, 1), stranger.room, stranger.pub,
                                                        "t", "b", unixSeconds(), {}));
                }
            }
        }
        const int fd = dialLoopback(f.relay.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, batch));
        std::string got;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (countOf(got, "HTTP/1.1 ") < static_cast<std::size_t>(kBatch) && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        answered += static_cast<int>(countOf(got, "HTTP/1.1 4"));
    }
    EXPECT_EQ(answered, kBatches * kBatch);

    // The accepted push after them is logged as always.
    const std::string ok =
        f.curl({"-X", "POST", "--data-binary",
                pushBody(d.pushKey(), d.room(), d.key().pub, "done", "b", unixSeconds(), {"tok"}),
                f.relay.httpURL("/push/" + d.room())});
    EXPECT_EQ(lastLine(ok), "202") << ok;
    EXPECT_TRUE(f.relay.waitForLog("push for room " + d.room() + ": \"done\" to 1 tokens"));
    const std::string err = f.relay.log();
    EXPECT_TRUE(logHasLine(f.relay.process(),
                           {"push for room " + d.room() + " rejected: malformed request"}));
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"push for room " + d.room() + " rejected: bad mac"}));
    // At most 16 rooms and reasons have lines at a time, each a line every 10 s and remembered
    // for 20 s after it: a few dozen lines for the 3,000 requests.
    const auto windows = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() / 10 + 2);
    EXPECT_LE(countOf(err, " rejected: "), 16 * windows) << err;
    EXPECT_GE(countOf(err, "rejected: room has no authenticated daemon"), 1u);
}

// The X-Forwarded-For header of a request through the proxy.
std::vector<std::pair<std::string, std::string>> forwardedFor(const char* client) {
    return {{"X-Forwarded-For", client}};
}

// The relay behind a proxy on 127.0.0.1 (trusted), with a stranger on 127.0.0.2 (not trusted).
TEST(RelayProxy, ForwardedAddressIsTheClientOnlyFromATrustedProxy) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({"--trust-proxy", "127.0.0.1/32,::1", "--upgrades-per-sec", "3"}));
    struct Case {
        const char* name;
        const char* source;
        const char* forwardedFor;
        std::string joinedFrom;  // after "joined from " in the log
    };
    const std::vector<Case> cases = {
        {"trusted proxy", "127.0.0.1", "203.0.113.7", "203.0.113.7\n"},
        {"right-most entry", "127.0.0.1", "198.51.100.1, 203.0.113.8", "203.0.113.8\n"},
        {"proxy hop skipped", "127.0.0.1", "203.0.113.9, 127.0.0.1", "203.0.113.9\n"},
        {"IPv6 client", "127.0.0.1", "2001:db8::5", "2001:db8::5\n"},
        {"untrusted peer", "127.0.0.2", "203.0.113.10", "127.0.0.2:"},
        {"not an address", "127.0.0.1", "nonsense", "127.0.0.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string room = newDaemonKey().room;
        Phone p;
        p.ws.bindTo(c.source);
        p.ws.addHeader("X-Forwarded-For", c.forwardedFor);
        ASSERT_TRUE(p.join(f.relay.port(), room));
        ASSERT_TRUE(logHasLine(f.relay.process(), {"room " + room + ": client 1 joined from "}));
        EXPECT_NE(f.relay.log().find("room " + room + ": client 1 joined from " + c.joinedFrom),
                  std::string::npos)
            << f.relay.log();
    }

    // Each forwarded client has its own upgrades: 203.0.113.52 runs out, 203.0.113.51 does not.
    int status = 0;
    for (int i = 0; i < 30 && status != 429; ++i) {
        WsClient ws;
        status = upgrade(ws, f.relay.port(), "127.0.0.1", forwardedFor("203.0.113.52"));
    }
    EXPECT_EQ(status, 429);
    EXPECT_TRUE(
        logHasLine(f.relay.process(), {"room upgrade from 203.0.113.52 refused: over 3 a second"}));
    WsClient beside;
    EXPECT_EQ(upgrade(beside, f.relay.port(), "127.0.0.1", forwardedFor("203.0.113.51")), 101);
}

TEST(RelayProxy, ConnectionsAreCountedPerForwardedClientNotPerProxy) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({"--trust-proxy", "127.0.0.1", "--max-conns-per-addr", "2"}));
    // 203.0.113.50 holds two WebSockets through the proxy; its third is refused, while the
    // proxy's own connections (more than two) are not counted against the proxy.
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<WsClient>());
        ASSERT_EQ(upgrade(*held.back(), f.relay.port(), "127.0.0.1", forwardedFor("203.0.113.50")),
                  101);
    }
    WsClient third;
    EXPECT_EQ(upgrade(third, f.relay.port(), "127.0.0.1", forwardedFor("203.0.113.50")), 429);
    EXPECT_TRUE(logHasLine(f.relay.process(),
                           {"connection from 203.0.113.50 refused: 2 connections open"}));
    for (const char* client : {"203.0.113.51", "203.0.113.51"}) {
        held.push_back(std::make_unique<WsClient>());
        EXPECT_EQ(upgrade(*held.back(), f.relay.port(), "127.0.0.1", forwardedFor(client)), 101);
    }
    // A stranger's header names nobody: its connections count against its own address.
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<WsClient>());
        upgrade(*held.back(), f.relay.port(), "127.0.0.2", forwardedFor("203.0.113.53"));
    }
    EXPECT_TRUE(logHasLine(f.relay.process(), {"connection from 127.0.0.2 refused"}));
    EXPECT_EQ(countOf(f.relay.log(), "203.0.113.53"), 0u) << f.relay.log();
}

TEST(RelayLimits, BadLimitAndProxyFlagsAreCommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--max-conns-per-addr", "-1"}, "--max-conns-per-addr: not a whole number"},
        {{"--upgrades-per-sec", "many"}, "--upgrades-per-sec: not a whole number"},
        {{"--pushes-per-min", "2000000"}, "--pushes-per-min: not a whole number"},
        {{"--trust-proxy", "10.0.0.0/33"}, "--trust-proxy: not an address or CIDR range"},
        {{"--trust-proxy", "127.0.0.1,proxy.example"}, "proxy.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RelayFixture f;
        f.relay.launch(c.args);
        EXPECT_EQ(f.relay.process().wait(), 2);
        EXPECT_NE(f.relay.log().find(c.message), std::string::npos) << f.relay.log();
    }
}

}  // namespace
}  // namespace ostrel::test
