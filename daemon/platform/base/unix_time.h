// The wall clock as the wire carries it: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace ostrel {

// Now, in whole seconds since 1970-01-01 00:00 UTC.
std::int64_t unixSeconds();

}  // namespace ostrel
