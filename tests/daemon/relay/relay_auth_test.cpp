// The daemon's side of the relay's challenge, against a scripted relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/support/scripted_ws_server.h"

namespace ostrel::test {
namespace {

std::string challenge(const std::string& type, const std::string& eph, const std::string& nonce) {
    Json c = Json::object();
    c["type"] = type;
    c["eph"] = eph;
    c["nonce"] = nonce;
    return jsonDump(c);
}

TEST(RelayAuth, AnswersTheChallengeWithAMacOverTheNonce) {
    RelayRoad road;
    auto eph = newKeypair();
    ASSERT_TRUE(eph.ok());
    struct Seen {
        std::mutex mu;
        std::string target, answer;
    } seen;
    const Bytes nonce = toBytes("nonce-bytes-of-any-length");
    ScriptedWsServer relay([&](ScriptedConnection& c) {
        c.sendText(challenge("challenge", base64url(eph->pub), base64url(nonce)));
        auto answer = c.read(10);
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.target = c.target();
        if (answer) seen.answer = *answer;
        // Then the relay rejects it by closing the connection.
    });
    ASSERT_TRUE(
        road.startDaemon("ws://127.0.0.1:" + std::to_string(relay.port()) + "/base/", {}, false));
    ASSERT_TRUE(road.daemon->waitForErr("relay: connected to room "));
    ASSERT_TRUE(road.daemon->waitForErr("relay: disconnected (reconnecting)"));

    const std::string room = road.room();
    ASSERT_EQ(room.size(), 22u);
    std::lock_guard<std::mutex> lock(seen.mu);
    // The room URL is a plain concatenation: the trailing slash stays.
    EXPECT_EQ(seen.target, "/base//room/" + room + "?role=daemon");
    auto answer = jsonParse(seen.answer);
    ASSERT_TRUE(answer.has_value()) << seen.answer;
    const Bytes dPub = road.dPub();
    auto secret = ecdh(eph->priv, dPub);
    ASSERT_TRUE(secret.ok());
    Bytes key = hkdf32(*secret, "ostrel-relay-auth-v1", toBytes(room));
    EXPECT_EQ(seen.answer, "{\"mac\":\"" + base64url(hmacSha256(key, nonce)) + "\",\"pub\":\"" +
                               base64url(dPub) + "\",\"type\":\"auth\"}");
    // Rejected: the daemon dials again after the disconnection.
    EXPECT_TRUE(eventually([&] { return relay.connections() >= 2; }, 10));
}

TEST(RelayAuth, BadChallengesAreLoggedAndRetried) {
    auto eph = newKeypair();
    ASSERT_TRUE(eph.ok());
    const std::string key = base64url(eph->pub);
    struct Case {
        std::string message;  // what the relay sends first ("" sends nothing)
        std::string logged;
    };
    const std::vector<Case> cases = {
        {challenge("Challenge", key, "AAAA"), "relay: auth failed: expected challenge (retrying)"},
        {"not json", "relay: auth failed: expected challenge (retrying)"},
        {R"({"type":"challenge","eph":7,"nonce":""})",
         "relay: auth failed: expected challenge (retrying)"},
        {challenge("challenge", base64url(Bytes(31, 9)), "AAAA"),
         "relay: auth failed: bad challenge key (retrying)"},
        {challenge("challenge", key, "not/base64+"),
         "relay: auth failed: bad challenge nonce (retrying)"},
        {challenge("challenge", base64url(Bytes(32, 0)), "AAAA"), "relay: auth failed: x25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RelayRoad road;
        ScriptedWsServer relay([&](ScriptedConnection& conn) {
            conn.sendText(c.message);
            conn.read(2);
        });
        ASSERT_TRUE(road.startDaemon("ws://127.0.0.1:" + std::to_string(relay.port()), {}, false));
        EXPECT_TRUE(road.daemon->waitForErr(c.logged)) << road.daemon->err();
        // The next attempt comes 5 seconds later.
        EXPECT_TRUE(eventually([&] { return relay.connections() >= 2; }, 15));
        EXPECT_EQ(road.logCount("relay: connected to room"), 0);
    }
}

TEST(RelayAuth, ChallengeWithAnEmptyNonceIsAnswered) {
    RelayRoad road;
    auto eph = newKeypair();
    std::mutex mu;
    std::string answer;
    ScriptedWsServer relay([&](ScriptedConnection& c) {
        c.sendText(challenge("challenge", base64url(eph->pub), ""));
        auto a = c.read(10);
        std::lock_guard<std::mutex> lock(mu);
        if (a && answer.empty()) answer = *a;
    });
    ASSERT_TRUE(road.startDaemon("ws://127.0.0.1:" + std::to_string(relay.port()), {}, false));
    ASSERT_TRUE(road.daemon->waitForErr("relay: connected to room "));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !answer.empty();
    }));
    auto secret = ecdh(eph->priv, road.dPub());
    Bytes key = hkdf32(*secret, "ostrel-relay-auth-v1", toBytes(road.room()));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(answer.find(base64url(hmacSha256(key, Bytes{}))), std::string::npos) << answer;
}

TEST(RelayAuth, SilentRelayTimesOutAfterTenSeconds) {
    RelayRoad road;
    ScriptedWsServer relay([&](ScriptedConnection& c) { c.read(15); });
    ASSERT_TRUE(road.startDaemon("ws://127.0.0.1:" + std::to_string(relay.port()), {}, false));
    EXPECT_TRUE(road.daemon->waitForErr("relay: auth failed: i/o timeout (retrying)", 20));
}

TEST(RelayAuth, UnreachableRelayIsRetried) {
    RelayRoad road;
    unsigned short closed = freePort();
    ASSERT_TRUE(road.startDaemon("ws://127.0.0.1:" + std::to_string(closed), {}, false));
    const std::string line = "relay: dial ws://127.0.0.1:" + std::to_string(closed) + "/room/" +
                             road.room() + "?role=daemon failed: ";
    EXPECT_TRUE(road.daemon->waitForErr(line));
    EXPECT_TRUE(road.daemon->waitForErr("(retrying)"));
    // The local listener still serves meanwhile.
    WsClient ws;
    EXPECT_TRUE(ws.connect(road.daemonPort, "/ws?token=tok"));
}

// The opening request to the relay carries the handshake's own headers and nothing else.
TEST(RelayAuth, OpeningRequestHasNoExtraHeaders) {
    RelayRoad road;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_TRUE(
        road.startDaemon("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), {}, false));
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    timeval tv{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[1024];
    ssize_t n;
    while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0)
        request.append(buf, static_cast<size_t>(n));
    ::close(conn);
    ::close(listener);

    std::vector<std::string> names;
    std::istringstream lines(request.substr(0, request.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with("GET /room/" + road.room() + "?role=daemon HTTP/1.1")) << line;
    while (std::getline(lines, line))
        names.push_back(line.substr(0, line.find(':')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version", "Upgrade"}))
        << request;
}

}  // namespace
}  // namespace ostrel::test
