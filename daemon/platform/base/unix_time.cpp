#include "daemon/platform/base/unix_time.h"

#include <chrono>

namespace ostrel {

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace ostrel
