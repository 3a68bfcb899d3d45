#include "relay/push/replay.h"

#include <limits>

namespace ostrel::relay {

void PushReplayGuard::forgetOlderThan(std::int64_t oldest) {
    while (!seen_.empty() && std::get<0>(seen_.begin()->first) < oldest)
        seen_.erase(seen_.begin());
}

PushAdmission PushReplayGuard::admit(const std::string& room, std::int64_t ts, const Bytes& mac,
                                     const Bytes& digest, std::int64_t now) {
    // Without subtraction overflow for a clock near the limits.
    const std::int64_t oldest =
        now < std::numeric_limits<std::int64_t>::min() + window_ ? now : now - window_;
    forgetOlderThan(oldest);
    auto [it, added] = seen_.try_emplace(Key{ts, room, mac}, Entry{digest, false});
    if (added) return PushAdmission::fresh;
    if (it->second.digest != digest) return PushAdmission::replay;
    return it->second.delivered ? PushAdmission::duplicate : PushAdmission::inFlight;
}

void PushReplayGuard::delivered(const std::string& room, std::int64_t ts, const Bytes& mac) {
    if (auto it = seen_.find(Key{ts, room, mac}); it != seen_.end()) it->second.delivered = true;
}

void PushReplayGuard::forget(const std::string& room, std::int64_t ts, const Bytes& mac) {
    seen_.erase(Key{ts, room, mac});
}

}  // namespace ostrel::relay
