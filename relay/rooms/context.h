// What every connection of one relay shares. Touched only on the relay's one I/O thread.
#pragma once

#include <string>

#include "relay/limits/connection_cap.h"
#include "relay/limits/limits.h"
#include "relay/metrics/metrics.h"
#include "relay/push/endpoint.h"
#include "relay/rooms/room_registry.h"
#include "relay/rooms/rooms_elsewhere.h"

namespace ostrel::relay {

struct RelayContext {
    RoomRegistry rooms;
    PushDesk push;                      // accepts, remembers and delivers the daemons' pushes
    std::string vapidPublicKey;         // base64url of the VAPID public key; empty for none
    RoomsElsewhere* cluster = nullptr;  // the other relay nodes, joined by NATS; null for none
    RelayMetrics metrics;               // counted by the workers too; see metrics.h
    RelayLimits limits{{}, &metrics};   // per client address and per room

    // All open connections, kept below the descriptor limit.
    ConnectionCap connections{&metrics};
};

}  // namespace ostrel::relay
