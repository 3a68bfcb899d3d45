// The pair link a daemon shows: "ostrel://pair?p=" and the base64url of a compact JSON object
// with the relay URL, the machine name, the daemon's public key, the pairing secret and the
// window's expiry.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel::phone {

struct pairPayload {
    std::int64_t V = 0;
    std::string Relay;
    std::string Name;
    Bytes DPub;  // 32 bytes
    Bytes Sec;   // 32 bytes
    std::int64_t Exp = 0;
};

// Decodes a pair link, or the page address of a pairing code (the link's payload is its
// fragment); "not a pair link", "unsupported pair link version N", or a description of
// the member that is missing or malformed.
Result<pairPayload> decodePairLink(const std::string& link);

// Whether the window has closed at Unix time `now` (it is open up to and including "exp").
inline bool pairLinkExpired(const pairPayload& p, std::int64_t now) {
    return p.Exp < now;
}

}  // namespace ostrel::phone
