// The system's secure random source.
#pragma once

#include <cstddef>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel {

Result<Bytes> secureRandom(std::size_t n);

}  // namespace ostrel
