// What every connection of one relay shares. Touched only on the relay's one I/O thread.
#pragma once

#include <string>

#include "tools/relay/push_replay.h"
#include "tools/relay/room_registry.h"

namespace ostrel::relay {

struct RelayContext {
    RoomRegistry rooms;
    std::string pushLog;  // file that accepted pushes are appended to; empty for none
    PushReplayGuard pushReplays{kPushClockSkewSeconds};  // pushes accepted within the window
};

}  // namespace ostrel::relay
