// The relay's limit flags: --max-conns-per-addr, --upgrades-per-sec and --pushes-per-min, each a
// whole number (0 turns its limit off), defaulting to LimitOptions' values.
#pragma once

#include <string>

#include "daemon/platform/base/flags.h"
#include "daemon/platform/base/result.h"
#include "relay/limits/limits.h"

namespace ostrel::relay {

// The flags' values as given.
struct LimitFlagText {
    std::string connsPerAddr, upgradesPerSec, pushesPerMin;
};

void defineLimitFlags(FlagSet& fs, LimitFlagText& text);
// The limits, or an error naming the flag whose value is not a whole number up to 1000000.
Result<LimitOptions> limitOptions(const LimitFlagText& text);

}  // namespace ostrel::relay
