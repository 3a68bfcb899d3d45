// Push devices: the device tokens that paired phones registered, one per line in
// ~/.ostrel/devices, in the order of registration. Tokens are opaque text; lines are only ever
// appended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel {

// The devices file in the state directory (whose creation error is not reported here).
std::string devicesPath();

// The stored tokens in file order, each trimmed, blank lines skipped, repeated tokens as they
// stand; empty when the file is missing or unreadable.
std::vector<std::string> loadDeviceTokens();

// Stores a token (trimmed) unless it is empty or already stored exactly, and logs
// "registered push device XXXXXXXX…" with its first 8 bytes.
Status addDeviceToken(std::string_view token);

}  // namespace ostrel
