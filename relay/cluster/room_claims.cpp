#include "relay/cluster/room_claims.h"

#include "daemon/platform/base/log.h"

namespace ostrel::relay {

namespace {

// Where a room's pushes went is remembered this long after its claim was released: a little
// longer than the node that held it keeps the room's push key.
constexpr auto kPushNodeKeep = kPushKeyKeep + std::chrono::minutes(1);

}  // namespace

RoomClaims::RoomClaims(RoomRegistry& rooms, const NodeLiveness& nodes, Hooks hooks,
                       std::function<Clock::time_point()> now)
    : rooms_(rooms), nodes_(nodes), hooks_(std::move(hooks)), now_(std::move(now)) {}

void RoomClaims::claim(const std::string& room, const Conn& daemon) {
    claims_[room] = LocalClaim{daemon, 0, false, ++claimSerial_};
    write(room, ClaimWrite::claim);
}

void RoomClaims::gone(const std::string& room, const Conn& daemon, bool connected) {
    auto it = claims_.find(room);
    if (it == claims_.end() || it->second.daemon.lock() != daemon) return;
    it->second.gone = true;
    it->second.daemon.reset();
    if (connected) write(room, ClaimWrite::release);
}

void RoomClaims::reconnected() {
    // Claims of this node written before, or lost with the connection, are written again unless
    // another claim took the room meanwhile. They carry the node's new instance.
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (it->second.gone && it->second.revision == 0) {
            it = claims_.erase(it);  // gone before its claim was ever written
            continue;
        }
        write(it->first, it->second.gone ? ClaimWrite::release : ClaimWrite::reclaim);
        ++it;
    }
}

void RoomClaims::refresh() {
    for (auto& [room, c] : claims_) {
        if (!c.gone && c.revision != 0) write(room, ClaimWrite::reclaim);
    }
}

void RoomClaims::retryFailed() {
    for (auto& [room, c] : claims_) {
        if (c.failed && !c.writing) write(room, c.gone ? ClaimWrite::release : ClaimWrite::reclaim);
    }
}

void RoomClaims::forgetReleasedPushNodes() {
    const auto now = now_();
    std::erase_if(pushNodes_, [&](const auto& entry) {
        const auto& released = entry.second.released;
        return released && now - *released >= kPushNodeKeep;
    });
}

void RoomClaims::write(const std::string& room, ClaimWrite how) {
    auto it = claims_.find(room);
    if (it == claims_.end()) return;
    const std::uint64_t serial = it->second.serial;
    const std::uint64_t held = it->second.revision;
    if (how == ClaimWrite::release) {
        if (held == 0) return;  // released once the claim on its way is written
        it->second.writing = true;
        hooks_.bucket().release(room, held, [this, room, serial](bool answered) {
            auto c = claims_.find(room);
            if (c == claims_.end() || c->second.serial != serial) return;
            c->second.writing = false;
            if (answered) {
                claims_.erase(c);
            } else {
                c->second.failed = true;  // released again soon, or once the bus is back
            }
        });
        return;
    }
    it->second.writing = true;
    auto done = [this, room, serial](Result<std::uint64_t> r) {
        auto c = claims_.find(room);
        if (c == claims_.end() || c->second.serial != serial) return;
        c->second.writing = false;
        if (!r) {
            if (r.message() == "replaced") {
                replacedElsewhere(room);
            } else {
                // Written again soon while connected (heartbeats), or when the bus is back.
                if (!c->second.failed) {
                    logLine("room " + room + ": claim not written: " + r.message());
                }
                c->second.failed = true;
            }
            return;
        }
        c->second.failed = false;
        c->second.revision = *r;
        if (c->second.gone) {
            write(room, ClaimWrite::release);
            return;
        }
        auto o = owners_.find(room);
        if (o != owners_.end() && o->second.revision > *r &&
            !(o->second.held && nodes_.ours(o->second.who))) {
            replacedElsewhere(room);
        }
    };
    const NodeInstance& me = nodes_.me();
    if (how == ClaimWrite::claim || held == 0) {
        hooks_.bucket().claim(room, encodeNodeInstance(me), std::move(done));
    } else {
        hooks_.bucket().reclaim(room, encodeNodeInstance(me),
                                encodeNodeInstance({me.node, nodes_.run() + "."}), held,
                                std::move(done));
    }
}

void RoomClaims::onClaim(const ClaimEntry& e) {
    Owner prev;
    if (auto it = owners_.find(e.room); it != owners_.end()) prev = it->second;
    if (e.revision < prev.revision) return;
    Owner now;
    if (auto who = decodeNodeInstance(e.value)) {
        now.who = *who;
        now.held = true;
    }
    now.revision = e.revision;
    hooks_.daemonMoved(e.room);
    if (now.held) {
        owners_[e.room] = now;
        pushNodes_[e.room] = PushNode{now.who.node, std::nullopt};
    } else {
        owners_.erase(e.room);
        if (auto p = pushNodes_.find(e.room); p != pushNodes_.end() && !p->second.released) {
            p->second.released = now_();
        }
    }
    const bool mine = now.held && nodes_.ours(now.who);
    if (auto c = claims_.find(e.room); c != claims_.end()) {
        if (!mine && !c->second.gone && c->second.revision != 0 &&
            e.revision > c->second.revision) {
            replacedElsewhere(e.room);
        }
        return;
    }
    if (prev.held && prev.who.node != nodes_.me().node && !(now.held && now.who == prev.who)) {
        hooks_.remoteDaemonLeft(e.room);
    }
}

void RoomClaims::replacedElsewhere(const std::string& room) {
    auto it = claims_.find(room);
    if (it == claims_.end()) return;
    auto daemon = it->second.daemon.lock();
    claims_.erase(it);
    if (!daemon) return;
    auto phones = rooms_.removeDaemon(room, daemon);
    std::string where = "another node";
    if (auto o = owners_.find(room); o != owners_.end() && o->second.held) {
        where = "node " + o->second.who.node;
    }
    const std::size_t n = phones ? phones->size() : 0;
    logLine("room " + room + ": earlier daemon from " + daemon->remote() +
            " replaced by a daemon on " + where + " (" + std::to_string(n) + " phones closed)");
    daemon->close(websocket::close_code::going_away, "replaced by a new daemon");
    if (phones) {
        for (const auto& p : *phones)
            p->close(websocket::close_code::going_away, "daemon left");
    }
}

const RoomClaims::Owner* RoomClaims::owner(const std::string& room) const {
    auto o = owners_.find(room);
    return o != owners_.end() && o->second.held ? &o->second : nullptr;
}

bool RoomClaims::heldElsewhere(const std::string& room) const {
    const Owner* o = owner(room);
    return o != nullptr && o->who.node != nodes_.me().node;
}

std::optional<std::string> RoomClaims::pushNode(const std::string& room) const {
    if (rooms_.daemon(room)) return std::nullopt;
    if (const Owner* o = owner(room)) {
        if (o->who.node == nodes_.me().node) return std::nullopt;
        return o->who.node;
    }
    if (auto p = pushNodes_.find(room);
        p != pushNodes_.end() && p->second.node != nodes_.me().node) {
        return p->second.node;
    }
    return std::nullopt;
}

}  // namespace ostrel::relay
