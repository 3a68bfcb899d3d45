// The two cryptographic values a push request needs: its HMAC-SHA256 tag and the room name.
// replaced by the e2e module once it lands
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/bytes.h"

namespace ostrel {

// HMAC-SHA256 of `data` keyed with `key` (32 bytes).
Bytes pushHmacSha256(const Bytes& key, std::string_view data);

// The room name of a public key: the first 16 bytes of its SHA-256 digest in base64url
// (22 characters).
std::string pushRoomID(const Bytes& pub);

}  // namespace ostrel
