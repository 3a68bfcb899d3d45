// POST /push/<room>: a daemon's signed request to notify its phones. The relay checks that the
// key belongs to the room, the HMAC-SHA256 under the room's push key, the time stamp, the room's
// pushes a minute, and whether it accepted the same request before (replay.h). It delivers an
// accepted push by logging it, appending one JSON line to the push log when there is one, and
// handing it to the Web Push sender (web_push_sender.h), which sends it to the Web Push
// subscriptions among its tokens, when the relay has a VAPID subject (--vapid-subject). The same
// bytes again within the window are a duplicate: accepted, delivered once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/result.h"
#include "daemon/protocol/wire.h"
#include "relay/limits/limits.h"
#include "relay/limits/refusal_log.h"
#include "relay/push/replay.h"
#include "relay/push/web_push_sender.h"

namespace ostrel::relay {

// The largest request body the endpoint reads.
constexpr std::size_t kMaxPushBodyBytes = kMaxPushRequestBytes;

struct PushRequest {
    std::string Body;
    std::string Mac;
    std::string Machine;
    std::string Pub;
    std::string Title;
    std::vector<std::string> Tokens;
    std::int64_t Ts = 0;
};
// Nothing when the body is not a JSON object, a known member has the wrong kind, or "mac",
// "pub" or "ts" is missing.
std::optional<PushRequest> decodePushRequest(std::string_view body);

// Why a well-formed request is refused, if it is: "key does not belong to room", "room has no
// authenticated daemon", "bad mac", "stale timestamp". A replay is refused by handlePush.
Status verifyPush(const PushRequest& req, const std::string& room,
                  const std::optional<SecretBytes>& pushKey, std::int64_t now);

// The line appended to the push log for an accepted push.
std::string pushLogLine(const std::string& room, const PushRequest& req);

struct PushAnswer {
    unsigned status = 0;  // 202 (also for a duplicate), 400, 403 (also "replayed request"), 429
                          // (over the room's pushes a minute), 500 or 503 (a duplicate whose
                          // first delivery has not finished)
    std::string text;     // the response body
};
// What the relay keeps for the pushes it accepts: where they are logged, which it has accepted
// lately, how they reach Web Push subscriptions, and which refusals it has logged.
struct PushDesk {
    std::string log;  // file that accepted pushes are appended to; empty for none
    PushReplayGuard replays{kPushClockSkewSeconds};  // pushes accepted within the window
    WebPushSender* webPush = nullptr;  // sends to Web Push subscriptions; null without a subject
    // Which refused pushes get a log line: one per room and reason every 10 s, of at most 16
    // rooms and reasons at a time, so that a flood of bad requests writes a few lines.
    RefusalLog refusals{std::chrono::seconds(10), 16};
};

// Handles one request for `room`, whose daemon's push key is `pushKey` (nothing when no daemon
// has authenticated to it), logging the outcome. Whether the request belongs to another relay
// node is for the caller to decide before.
boost::asio::awaitable<PushAnswer> handlePush(PushDesk& desk, RelayLimits& limits,
                                              const std::string& room,
                                              const std::optional<SecretBytes>& pushKey,
                                              const std::string& body);

}  // namespace ostrel::relay
