#include "relay/rooms/phone_session.h"

#include "daemon/platform/base/log.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace {

// The room's daemon: on this node, or on another node joined by NATS.
std::shared_ptr<RelayConn> daemonOf(RelayContext& ctx, const std::string& room) {
    if (auto d = ctx.rooms.daemon(room)) return d;
    return ctx.cluster != nullptr ? ctx.cluster->remoteDaemon(room) : nullptr;
}

}  // namespace

asio::awaitable<void> servePhone(RelayContext& ctx, std::shared_ptr<RelayConn> conn,
                                 std::string room) {
    conn->start();
    const std::uint32_t client = ctx.rooms.addPhone(room, conn);
    const std::string tag = "room " + room + ": client " + std::to_string(client);
    logLine(tag + " joined from " + conn->remote());

    for (;;) {
        auto m = co_await conn->read();
        if (!m) break;
        if (!m->binary) {
            if (isPresenceQuery(m->data)) {
                conn->send({false, presenceMessage(daemonOf(ctx, room) != nullptr)});
            } else if (isVapidQuery(m->data) && !ctx.vapidPublicKey.empty()) {
                conn->send({false, vapidMessage(ctx.vapidPublicKey)});
            }
            continue;
        }
        auto daemon = daemonOf(ctx, room);
        if (!daemon) continue;  // no daemon in the room: dropped
        // A daemon that reads slowly slows its phones down; only this phone's reading waits.
        if (daemon->congested()) {
            co_await daemon->waitForRoom(std::chrono::steady_clock::time_point::max());
        }
        if (ctx.rooms.phone(room, client) != conn) break;  // closed with its daemon meanwhile
        ctx.metrics.forwarded(Direction::toDaemon, m->data.size());
        daemon->send({true, relayMessage(client, m->data)});
    }

    conn->abort();
    if (ctx.rooms.removePhone(room, client, conn)) {
        logLine(tag + " left");
        if (auto daemon = ctx.rooms.daemon(room)) {
            daemon->send({false, leftMessage(client)});
        } else if (ctx.cluster != nullptr) {
            ctx.cluster->phoneLeft(room, client);
        }
    }
}

}  // namespace ostrel::relay
