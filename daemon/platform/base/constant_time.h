// Comparing secrets (MACs, tokens) without telling an attacker, by the time it takes, how much
// of a guess was right.
#pragma once

#include <string_view>

#include "daemon/platform/base/bytes.h"

namespace ostrel {

// Equality of two byte strings in a time that does not depend on where they differ (only on
// their lengths).
bool constantTimeEqual(const Bytes& a, const Bytes& b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ostrel
