#include "relay/limits/token_buckets.h"

#include <algorithm>

namespace ostrel::relay {

TokenBuckets::TokenBuckets(double perSecond, double burst, std::size_t maxKeys)
    : perSecond_(perSecond), burst_(burst), maxKeys_(maxKeys), fillTime_(std::chrono::seconds(1)) {
    // At least a second between looks for full buckets, so that a full table is not searched on
    // each request. (A rate of 0 is a limit turned off, never asked.)
    if (perSecond > 0 && burst / perSecond > 1) {
        fillTime_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(burst / perSecond));
    }
}

double TokenBuckets::refilled(const Bucket& b, Clock::time_point now) const {
    const double gained = std::chrono::duration<double>(now - b.last).count() * perSecond_;
    return std::min(burst_, b.tokens + std::max(0.0, gained));
}

void TokenBuckets::forgetFull(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& kv) { return refilled(kv.second, now) >= burst_; });
    nextSweep_ = now + fillTime_;
}

bool TokenBuckets::take(const std::string& key, Clock::time_point now) {
    if (now >= nextSweep_) forgetFull(now);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        // A new key starts full; with the table full it is let through untracked.
        if (buckets_.size() >= maxKeys_) return true;
        it = buckets_.emplace(key, Bucket{burst_, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = refilled(b, now);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

}  // namespace ostrel::relay
