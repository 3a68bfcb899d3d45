// POST /push/<room>: a daemon's signed request to notify its phones. The relay checks that the
// key belongs to the room, the HMAC-SHA256 under the room's push key, the time stamp, the room's
// pushes a minute, and whether it accepted the same request before (push_replay.h). It delivers an
// accepted push by logging it, appending one JSON line to the push log when there is one, and
// handing it to the Web Push sender (web_push_sender.h), which sends it to the Web Push
// subscriptions among its tokens, when the relay has a VAPID subject (--vapid-subject). The same
// bytes again within the window are a duplicate: accepted, delivered once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/result.h"
#include "daemon/protocol/wire.h"
#include "tools/relay/relay_context.h"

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
// Where a push request came from: a daemon's POST, or another relay node that handed it on
// because this node holds the room's push key (and must not hand it on again).
enum class PushOrigin { client, otherNode };
// Handles one request for `room` with its body, logging the outcome. With relay nodes joined by
// NATS, a request for a room whose daemon authenticated on another node is answered by that node.
boost::asio::awaitable<PushAnswer> handlePush(RelayContext& ctx, const std::string& room,
                                              const std::string& body,
                                              PushOrigin origin = PushOrigin::client);

}  // namespace ostrel::relay
