// Remembers the push requests the relay accepted, so that a request captured on the way and sent
// again while its time stamp is still inside the clock-skew window is refused. A request is known
// by its room, its signed time and its MAC; entries whose time has left the window are forgotten,
// since verification refuses such a request anyway, so memory is bounded by what one window holds.
// Touched only on the relay's one I/O thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "daemon/platform/bytes.h"

namespace ostrel::relay {

// How far the signed time of a push may lie from the relay's clock, either way.
constexpr std::int64_t kPushClockSkewSeconds = 300;

class PushReplayGuard {
  public:
    // `window`: how far a signed time may lie behind the relay's clock and still be accepted.
    explicit PushReplayGuard(std::int64_t window) : window_(window) {}

    // Records the request and answers true, or answers false when the same (room, ts, mac) was
    // recorded before and has not been forgotten. Forgets entries older than `now - window`.
    bool admit(const std::string& room, std::int64_t ts, const Bytes& mac, std::int64_t now);
    // Forgets one recorded request (its delivery failed, so a retry must be able to pass).
    void forget(const std::string& room, std::int64_t ts, const Bytes& mac);

    std::size_t size() const { return seen_.size(); }

  private:
    // Ordered by time first, so that the forgotten entries are always a prefix.
    using Key = std::tuple<std::int64_t, std::string, Bytes>;
    void forgetOlderThan(std::int64_t oldest);

    std::int64_t window_;
    std::set<Key> seen_;
};

}  // namespace ostrel::relay
