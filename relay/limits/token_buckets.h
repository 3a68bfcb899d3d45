// Token buckets by key (a client address, a room): each holds up to `burst` tokens and gains
// `perSecond` a second; a request takes one or is refused. Memory stays bounded: a bucket that
// has filled up again is the same as none and is forgotten, and at most `maxKeys` are kept; past
// that, a key with no bucket is let through untracked rather than refused, so that a flood from
// many addresses does not lock out everyone else.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace ostrel::relay {

class TokenBuckets {
  public:
    using Clock = std::chrono::steady_clock;

    TokenBuckets(double perSecond, double burst, std::size_t maxKeys);

    // Takes a token from `key`'s bucket; false when it has none left.
    bool take(const std::string& key, Clock::time_point now);
    // The buckets held (the ones not full).
    std::size_t size() const { return buckets_.size(); }

  private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point last;
    };
    double refilled(const Bucket& b, Clock::time_point now) const;
    void forgetFull(Clock::time_point now);

    double perSecond_;
    double burst_;
    std::size_t maxKeys_;
    Clock::duration fillTime_;     // how long an empty bucket takes to fill
    Clock::time_point nextSweep_;  // the earliest time of the next look for full buckets
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace ostrel::relay
