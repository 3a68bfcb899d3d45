// Base64url without padding (RFC 4648 section 5), standard base64, and lower-case hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"

namespace ostrel {

std::string base64url(std::string_view data);
inline std::string base64url(const Bytes& data) {
    return base64url(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Standard base64 with padding (RFC 4648 section 4), as HTTP Basic credentials are written.
std::string base64(std::string_view data);
// Decodes base64url without padding; nothing on any character outside the alphabet, on "="
// and on a length that no encoding has.
std::optional<Bytes> unbase64url(std::string_view text);

std::string hexLower(std::string_view data);
inline std::string hexLower(const Bytes& data) {
    return hexLower(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Decodes hexadecimal digits of either case; nothing on an odd length or another character.
std::optional<Bytes> unhex(std::string_view text);

// Leading and trailing white space (space, tab, CR, LF, VT, FF) removed.
std::string_view trimSpace(std::string_view s);

}  // namespace ostrel
