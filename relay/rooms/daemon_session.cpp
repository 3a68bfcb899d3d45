#include "relay/rooms/daemon_session.h"

#include <boost/asio/steady_timer.hpp>

#include "daemon/platform/base/log.h"
#include "relay/rooms/daemon_auth.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace {

void closePhones(const std::vector<RoomRegistry::Conn>& phones) {
    for (const auto& p : phones)
        p->close(websocket::close_code::going_away, "daemon left");
}

// Reads the answer to the challenge, or nothing when none came in time.
asio::awaitable<std::optional<RelayMessage>> readAnswer(const std::shared_ptr<RelayConn>& conn,
                                                        bool& timedOut) {
    struct Watch {
        bool answered = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer deadline(conn->executor(), kAuthTimeout);
    deadline.async_wait(
        [watch, weak = std::weak_ptr<RelayConn>(conn)](boost::system::error_code ec) {
            if (ec || watch->answered) return;
            watch->fired = true;
            if (auto c = weak.lock()) c->abort();
        });
    auto m = co_await conn->read();
    watch->answered = true;
    deadline.cancel();
    timedOut = watch->fired;
    co_return m;
}

}  // namespace

asio::awaitable<void> serveDaemon(RelayContext& ctx, std::shared_ptr<RelayConn> conn,
                                  std::string room) {
    conn->start();
    const std::string tag = "room " + room + ": ";
    auto challenge = newChallenge();
    if (!challenge) {
        logLine(tag + "cannot make a challenge: " + challenge.message());
        conn->abort();
        co_return;
    }
    conn->send({false, challenge->text});

    bool timedOut = false;
    auto answer = co_await readAnswer(conn, timedOut);
    if (!answer) {
        logLine(tag + "daemon from " + conn->remote() + " rejected: " +
                (timedOut ? "no answer within " + std::to_string(kAuthTimeout.count()) + " s"
                          : "gone before answering (" + conn->lastError() + ")"));
        conn->abort();
        co_return;
    }
    auto pushKey = checkAuthAnswer(*challenge, room, answer->data);
    if (!pushKey) {
        logLine(tag + "daemon from " + conn->remote() + " rejected: " + pushKey.message());
        conn->close(websocket::close_code::policy_error, "authentication failed");
        co_return;
    }

    auto displaced = ctx.rooms.setDaemon(room, conn, std::move(*pushKey));
    logLine(tag + "daemon authenticated from " + conn->remote());
    if (ctx.cluster != nullptr) ctx.cluster->daemonAuthenticated(room, conn);
    if (displaced.daemon) {
        logLine(tag + "earlier daemon from " + displaced.daemon->remote() + " replaced (" +
                std::to_string(displaced.phones.size()) + " phones closed)");
        displaced.daemon->close(websocket::close_code::going_away, "replaced by a new daemon");
        closePhones(displaced.phones);
    }

    for (;;) {
        auto m = co_await conn->read();
        if (!m) break;
        if (!m->binary) continue;
        auto bound = splitRelayMessage(m->data);
        if (!bound) continue;
        auto phone = ctx.rooms.phone(room, bound->client);
        if (!phone) continue;  // that phone has gone: dropped
        if (phone->congested() &&
            !co_await phone->waitForRoom(std::chrono::steady_clock::now() + kSlowPhoneGrace)) {
            logLine(tag + "client " + std::to_string(bound->client) + " too slow, closed");
            phone->abort();
            continue;
        }
        ctx.metrics.forwarded(Direction::toPhone, bound->payload.size());
        phone->send({true, std::string(bound->payload)});
    }

    auto phones = ctx.rooms.removeDaemon(room, conn);
    conn->abort();
    if (ctx.cluster != nullptr) ctx.cluster->daemonGone(room, conn);
    if (phones) {
        logLine(tag + "daemon from " + conn->remote() + " left (" + std::to_string(phones->size()) +
                " phones closed)");
        closePhones(*phones);
    }
}

}  // namespace ostrel::relay
