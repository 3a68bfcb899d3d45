#include "tools/relay/push_replay.h"

#include <limits>

namespace ostrel::relay {

void PushReplayGuard::forgetOlderThan(std::int64_t oldest) {
    while (!seen_.empty() && std::get<0>(*seen_.begin()) < oldest)
        seen_.erase(seen_.begin());
}

bool PushReplayGuard::admit(const std::string& room, std::int64_t ts, const Bytes& mac,
                            std::int64_t now) {
    // Without subtraction overflow for a clock near the limits.
    const std::int64_t oldest =
        now < std::numeric_limits<std::int64_t>::min() + window_ ? now : now - window_;
    forgetOlderThan(oldest);
    return seen_.emplace(ts, room, mac).second;
}

void PushReplayGuard::forget(const std::string& room, std::int64_t ts, const Bytes& mac) {
    seen_.erase(Key{ts, room, mac});
}

}  // namespace ostrel::relay
