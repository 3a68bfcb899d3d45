// The system's secure random source.
#pragma once

#include <cstddef>

#include "daemon/platform/bytes.h"
#include "daemon/platform/result.h"

namespace ostrel {

Result<Bytes> secureRandom(std::size_t n);

}  // namespace ostrel
