#include "daemon/relay/relay_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/protocol/wire.h"
#include "daemon/relay/relay_auth.h"
#include "daemon/relay/relay_timings.h"

namespace ostrel {

namespace asio = boost::asio;

relayClient::relayClient(asio::io_context& io, std::string url, Bytes dPriv, Bytes dPub)
    : url(std::move(url)),
      dPriv(SecretBytes(std::move(dPriv))),
      dPub(std::move(dPub)),
      io_(io),
      dispatch_(io.get_executor(), this->dPriv, this->dPub) {}

std::shared_ptr<relayClient> startRelayClient(asio::io_context& io, const std::string& url,
                                              const Bytes& dPriv, const Bytes& dPub) {
    auto client = std::make_shared<relayClient>(io, url, dPriv, dPub);
    asio::co_spawn(
        io, [client] { return client->loop(); }, asio::detached);
    return client;
}

Bytes relayClient::pushKey() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pushKey_;
}

asio::awaitable<void> relayClient::sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(io_, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> relayClient::loop() {
    auto self = shared_from_this();
    const std::string room = roomID(dPub);
    const std::string roomURL = url + "/room/" + room + "?role=daemon";
    for (;;) {
        auto dialed = co_await wsDial(roomURL, kDialTimeout);
        if (!dialed) {
            logLine("relay: dial " + roomURL + " failed: " + dialed.message() + " (retrying)");
            co_await sleep(kRetryAfterFailure);
            continue;
        }
        std::unique_ptr<WsConnection> ws = std::move(*dialed);
        Status auth = co_await authenticate(*ws, room);
        if (!auth) {
            logLine("relay: auth failed: " + auth.message() + " (retrying)");
            ws->closeTransport();
            co_await sleep(kRetryAfterFailure);
            continue;
        }
        logLine("relay: connected to room " + room);
        dispatch_.resetBudget();
        auto conn = std::make_shared<OutgoingQueue>(io_.get_executor(), std::move(ws));
        conn->start();
        conn_ = conn;

        co_await readLoop(conn);

        // The connection is gone: no more sends, and every phone's terminal ends before the
        // next dial.
        conn_.reset();
        conn->close();
        co_await closePeers();
        logLine("relay: disconnected (reconnecting)");
        co_await sleep(kRetryAfterDisconnect);
    }
}

namespace {

// Runs `op` against a deadline: when the deadline passes first, the transport is closed, which
// makes `op` fail, and the error reads "i/o timeout".
template <class Op>
auto withDeadline(asio::io_context& io, WsConnection& conn, std::chrono::steady_clock::duration d,
                  Op op) -> decltype(op()) {
    asio::steady_timer timer(io, d);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([&conn, expired](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        conn.closeTransport();
    });
    auto result = co_await op();
    timer.cancel();
    if (*expired && !result) co_return Error{"i/o timeout"};
    co_return result;
}

}  // namespace

asio::awaitable<Status> relayClient::authenticate(WsConnection& conn, const std::string& room) {
    auto first = co_await withDeadline(io_, conn, kAuthDeadline, [&] { return conn.read(); });
    if (!first) co_return Error{first.message()};

    auto answer = answerChallenge(dPriv.bytes(), dPub, room, first->data);
    if (!answer) co_return Error{answer.message()};
    const std::string text = std::move(answer->text);
    Status written =
        co_await withDeadline(io_, conn, kAuthDeadline, [&] { return conn.write(false, text); });
    if (!written) co_return written;

    {
        std::lock_guard<std::mutex> lock(mu_);
        wipe(pushKey_);
        pushKey_ = std::move(answer->pushKey);
    }
    co_return Status{};
}

void relayClient::send(std::uint32_t client, const Bytes& frame) {
    if (divert_) {
        divert_(relayMessage(client, frame));
    } else if (conn_ && !conn_->closed()) {
        conn_->push(client, relayMessage(client, frame));
    }
}

asio::awaitable<void> relayClient::waitForRoom(std::uint32_t client) {
    if (auto conn = conn_) co_await conn->waitForRoom(client);
}

void relayClient::divertOutgoing(std::function<void(std::string)> sink) {
    divert_ = std::move(sink);
}

asio::awaitable<void> relayClient::readLoop(std::shared_ptr<OutgoingQueue> conn) {
    for (;;) {
        auto msg = co_await conn->connection().read();
        if (!msg) co_return;
        co_await handleMessage(std::move(*msg));
    }
}

asio::awaitable<void> relayClient::handleMessage(WsMessage msg) {
    if (!msg.binary) {
        auto v = jsonParse(msg.data);
        std::string type;
        std::uint64_t client = 0;
        if (!v || !v->is_object() || !jsonReadString(*v, "type", type) ||
            !jsonReadUint(*v, "client", 0xFFFFFFFFu, client) || type != "left") {
            co_return;
        }
        co_await dispatch_.phoneLeft(static_cast<std::uint32_t>(client));
        co_return;
    }
    auto parts = splitRelayMessage(msg.data);
    if (!parts || msg.data.size() < kMinRelayMessage) co_return;
    co_await dispatch_.handleFrame(
        parts->client, Bytes(parts->payload.begin(), parts->payload.end()), weak_from_this());
}

asio::awaitable<void> relayClient::closePeers() {
    co_await dispatch_.closePeers();
}

}  // namespace ostrel
