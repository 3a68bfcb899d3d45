// What travels between the relay and its two kinds of peer, in one place: room names and the JSON
// messages of the room protocol. The client-number prefix of binary messages is in
// daemon/protocol/wire.h (relayMessage, splitRelayMessage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"
#include "daemon/protocol/wire.h"

namespace ostrel::relay {

// A room name is 22 characters of base64url (16 bytes of SHA-256 of the daemon's key).
constexpr std::size_t kRoomNameSize = 22;
bool validRoomName(std::string_view room);

// {"type":"left","client":N}: phone N has gone.
std::string leftMessage(std::uint32_t client);

// A phone may ask whether its room has a daemon now: {"type":"presence"} as a text message; the
// answer is {"type":"presence","daemon":true|false}. Phones that never ask never get one.
constexpr std::string_view kPresenceType = "presence";
bool isPresenceQuery(std::string_view text);
std::string presenceMessage(bool daemonPresent);

// A phone may ask for the relay's VAPID public key, which its push subscription names:
// {"type":"vapid"} as a text message; the answer is {"type":"vapid","key":B64} (the 65-byte
// uncompressed P-256 point).
constexpr std::string_view kVapidType = "vapid";
bool isVapidQuery(std::string_view text);
std::string vapidMessage(const std::string& key);

// The challenge: {"type":"challenge","eph":B64,"nonce":B64}.
std::string challengeMessage(const Bytes& ephPub, const Bytes& nonce);
constexpr std::size_t kChallengeNonceSize = 32;

// The daemon's answer {"mac":B64,"pub":B64,"type":"auth"}, decoded; nothing when it is not a
// JSON object, a member has the wrong kind, or "type" is not exactly "auth".
struct AuthAnswer {
    std::string Mac;
    std::string Pub;
    std::string Type;
};
std::optional<AuthAnswer> decodeAuthAnswer(std::string_view text);

}  // namespace ostrel::relay
