// Remembers the push requests the relay accepted while their time stamps are inside the clock-skew
// window. A request is known by its room, its signed time and its MAC, and kept with a digest of
// its whole body. The same bytes again are a duplicate (a daemon whose two sessions finished in
// the same second sends two byte-identical pushes): answered as accepted, delivered once. The
// same room, time and MAC with other bytes (other tokens, the MAC spelled otherwise) is a copy
// altered on the way, and refused as a replay. Entries whose time has left the window are
// forgotten, since verification refuses such a request anyway, so memory is bounded by what one
// window holds. Touched only on the relay's one I/O thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "daemon/platform/base/bytes.h"

namespace ostrel::relay {

// How far the signed time of a push may lie from the relay's clock, either way.
constexpr std::int64_t kPushClockSkewSeconds = 300;

enum class PushAdmission {
    fresh,      // not seen before: recorded as being delivered
    duplicate,  // the same bytes were accepted and delivered before
    inFlight,   // the same bytes were accepted and their delivery has not finished yet
    replay,     // the same room, time and MAC with other bytes
};

class PushReplayGuard {
  public:
    // `window`: how far a signed time may lie behind the relay's clock and still be accepted.
    explicit PushReplayGuard(std::int64_t window) : window_(window) {}

    // Records a request not seen before (room, ts, mac; `digest` of its whole body) and answers
    // fresh, or says how it relates to the one recorded. Forgets entries older than
    // `now - window`.
    PushAdmission admit(const std::string& room, std::int64_t ts, const Bytes& mac,
                        const Bytes& digest, std::int64_t now);
    // Marks a recorded request as delivered, so that its duplicates are answered at once.
    void delivered(const std::string& room, std::int64_t ts, const Bytes& mac);
    // Forgets one recorded request (its delivery failed, so a retry must be able to pass).
    void forget(const std::string& room, std::int64_t ts, const Bytes& mac);

    std::size_t size() const { return seen_.size(); }

  private:
    // Ordered by time first, so that the forgotten entries are always a prefix.
    using Key = std::tuple<std::int64_t, std::string, Bytes>;
    struct Entry {
        Bytes digest;
        bool delivered = false;
    };
    void forgetOlderThan(std::int64_t oldest);

    std::int64_t window_;
    std::map<Key, Entry> seen_;
};

}  // namespace ostrel::relay
