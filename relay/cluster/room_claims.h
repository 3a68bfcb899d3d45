// Which node holds each room's daemon, as claims in the bus's key-value bucket (room -> node and
// process instance).
//
// A daemon that authenticates claims its room unconditionally, as a second daemon replaces the
// first on one relay; every node watches the whole bucket, so each knows where every room's daemon
// is, and the node whose claim was overtaken closes its daemon ("replaced by a new daemon") and
// that daemon's phones. A claim is released with compare-and-set, so a release never removes a
// newer claim, and after a time without the bus a node claims its rooms again only if nobody
// claimed them meanwhile. Claims are written again now and then, well within the bucket's time to
// live, and a write that failed is tried again while connected.
//
// A push for a room goes to the node of its latest claim, which holds the room's push key; that
// node is remembered after the claim is released for as long as it keeps the key. Everything here
// runs on the relay's one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "relay/cluster/cluster_link.h"
#include "relay/cluster/cluster_wire.h"
#include "relay/cluster/node_liveness.h"
#include "relay/rooms/room_registry.h"

namespace ostrel::relay {

class RoomClaims {
  public:
    using Conn = std::shared_ptr<RelayConn>;
    using Clock = std::chrono::steady_clock;

    struct Owner {
        NodeInstance who;
        std::uint64_t revision = 0;
        bool held = false;  // false once released
    };
    struct Hooks {
        // The bucket the claims are written to; the link behind it may be replaced.
        std::function<ClaimBucket&()> bucket;
        // The room's daemon came or went on its node: frames to it are to start a new stream.
        std::function<void(const std::string& room)> daemonMoved;
        // The room's daemon on another node, which this node's phones talked to, has left or was
        // replaced.
        std::function<void(const std::string& room)> remoteDaemonLeft;
    };

    // `rooms` holds this node's daemons and phones; `nodes` tells this node's instance and who is
    // alive; `now` reads the time.
    RoomClaims(RoomRegistry& rooms, const NodeLiveness& nodes, Hooks hooks,
               std::function<Clock::time_point()> now = Clock::now);

    // A daemon authenticated on this node: its room is claimed for it, whatever the claim was.
    void claim(const std::string& room, const Conn& daemon);
    // A daemon of this node has gone; its claim is released if it still holds it, now when
    // `connected`, or else once the bus is back.
    void gone(const std::string& room, const Conn& daemon, bool connected);
    // Connected to the bus again: this node's claims are written again unless another claim took
    // the room meanwhile, and those of daemons gone meanwhile are released.
    void reconnected();
    // Writes this node's claims again, so that they do not expire. While connected.
    void refresh();
    // Writes again the claims whose last write failed. While connected.
    void retryFailed();
    // Forgets where pushes went for rooms whose claim was released longer ago than a node keeps
    // their push key: that node would refuse them as this one does.
    void forgetReleasedPushNodes();
    // A claim as the bucket's watcher saw it.
    void onClaim(const ClaimEntry& e);

    // The room's holder, when its claim is held; null otherwise.
    const Owner* owner(const std::string& room) const;
    // Whether another node holds the room's claim.
    bool heldElsewhere(const std::string& room) const;
    // The node a push for `room` goes to, when not this one.
    std::optional<std::string> pushNode(const std::string& room) const;
    // Rooms whose push node is remembered.
    std::size_t pushNodeCount() const { return pushNodes_.size(); }

  private:
    struct LocalClaim {
        std::weak_ptr<RelayConn> daemon;
        std::uint64_t revision = 0;  // 0 until the claim has been written
        bool gone = false;           // the daemon left; the claim is to be released
        std::uint64_t serial = 0;    // tells this claim's answers from an earlier claim's
        bool writing = false;        // a write or a release is on its way
        bool failed = false;         // its last write failed: tried again soon
    };
    enum class ClaimWrite {
        claim,    // unconditionally: a daemon has just authenticated
        reclaim,  // unless another claim overtook this one
        release,  // if it is still this one
    };
    struct PushNode {
        std::string node;
        std::optional<Clock::time_point> released;  // nothing while its claim is held
    };

    void write(const std::string& room, ClaimWrite how);
    // Another node's claim overtook this node's: its daemon and that daemon's phones close.
    void replacedElsewhere(const std::string& room);

    RoomRegistry& rooms_;
    const NodeLiveness& nodes_;
    Hooks hooks_;
    std::function<Clock::time_point()> now_;
    std::uint64_t claimSerial_ = 0;
    std::map<std::string, Owner> owners_;
    std::map<std::string, LocalClaim> claims_;
    std::map<std::string, PushNode> pushNodes_;  // room -> node of its latest claim
};

}  // namespace ostrel::relay
