// Push devices: the device tokens that paired phones registered, one per line in
// ~/.ostrel/devices, in the order of registration. Tokens are opaque text. Every push names them
// all, so both a token's size and their number are bounded: a longer token is refused, and past
// the number the oldest go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel {

// The longest token stored (a Web Push subscription with a long endpoint takes about 1 KB).
constexpr std::size_t kMaxDeviceTokenBytes = 4096;
// How many tokens are kept; registering one more drops the oldest.
constexpr std::size_t kMaxDeviceTokens = 100;

// The devices file in the state directory (whose creation error is not reported here).
std::string devicesPath();

// The stored tokens in file order, each trimmed, blank lines skipped, repeated tokens as they
// stand, only the newest kMaxDeviceTokens of a longer file; empty when the file is missing or
// unreadable.
std::vector<std::string> loadDeviceTokens();

// Stores a token (trimmed) unless it is empty or already stored exactly, and logs
// "registered push device XXXXXXXX…" with its first 8 bytes. A token longer than
// kMaxDeviceTokenBytes is refused ("device token longer than 4096 bytes"). When the file then
// holds more than kMaxDeviceTokens, it is rewritten with the newest of them and one line says how
// many of the oldest went.
Status addDeviceToken(std::string_view token);

}  // namespace ostrel
