// The daemons and phones of this relay's rooms that are connected to other relay nodes, as the
// sessions of this node see them. The cluster (cluster_rooms.h) is the one implementation; a relay
// on its own has none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/rooms/conn.h"

namespace ostrel::relay {

class RoomsElsewhere {
  public:
    virtual ~RoomsElsewhere() = default;

    // A daemon authenticated on this node; its room is claimed for it.
    virtual void daemonAuthenticated(const std::string& room,
                                     const std::shared_ptr<RelayConn>& daemon) = 0;
    // A daemon of this node has gone; its claim is released if it still holds it.
    virtual void daemonGone(const std::string& room, const std::shared_ptr<RelayConn>& daemon) = 0;
    // The room's daemon when another node holds it and that node is alive; null otherwise.
    virtual std::shared_ptr<RelayConn> remoteDaemon(const std::string& room) = 0;
    // A phone of this node has left a room whose daemon is on another node.
    virtual void phoneLeft(const std::string& room, std::uint32_t phone) = 0;
};

}  // namespace ostrel::relay
