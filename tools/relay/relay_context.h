// What every connection of one relay shares. Touched only on the relay's one I/O thread.
#pragma once

#include <optional>
#include <string>

#include "tools/relay/client_address.h"
#include "tools/relay/connection_cap.h"
#include "tools/relay/push_replay.h"
#include "tools/relay/refusal_log.h"
#include "tools/relay/relay_limits.h"
#include "tools/relay/relay_metrics.h"
#include "tools/relay/room_registry.h"
#include "tools/relay/static_site.h"
#include "tools/relay/web_push_sender.h"

namespace ostrel::relay {

class ClusterRooms;

struct RelayContext {
    RoomRegistry rooms;
    std::string pushLog;  // file that accepted pushes are appended to; empty for none
    PushReplayGuard pushReplays{kPushClockSkewSeconds};  // pushes accepted within the window
    std::optional<StaticSite> web;     // the browser client's files at "/", when served
    std::string vapidPublicKey;        // base64url of the VAPID public key; empty for none
    WebPushSender* webPush = nullptr;  // sends to Web Push subscriptions; null without a subject
    ClusterRooms* cluster = nullptr;   // the other relay nodes, joined by NATS; null for none
    RelayMetrics metrics;              // counted by the workers too; see relay_metrics.h
    RelayLimits limits{{}, &metrics};  // per client address and per room
    TrustedProxies trustedProxies;     // peers whose X-Forwarded-For names the client

    // All open connections, kept below the descriptor limit.
    ConnectionCap connections{&metrics};
    // Which refused pushes get a log line: one per room and reason every 10 s, of at most 16
    // rooms and reasons at a time, so that a flood of bad requests writes a few lines.
    RefusalLog pushRefusals{std::chrono::seconds(10), 16};
};

}  // namespace ostrel::relay
