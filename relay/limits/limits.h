// The relay's limits on one client address and on one room, checked on the I/O thread:
//   - open connections from one address (--max-conns-per-addr),
//   - room upgrades from one address a second (--upgrades-per-sec, a token bucket whose burst is
//     the rate),
//   - pushes accepted for one room a minute (--pushes-per-min, likewise).
// A limit of 0 is none. Each refusal is counted in the metrics and logged with its address or
// room, at most once per key every 10 s. Addresses are compared by limitKey() (address_key.h).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>

#include "relay/limits/refusal_log.h"
#include "relay/limits/token_buckets.h"
#include "relay/metrics/metrics.h"

namespace ostrel::relay {

struct LimitOptions {
    unsigned connsPerAddr = 64;
    unsigned upgradesPerSec = 20;
    unsigned pushesPerMin = 60;
};

class RelayLimits {
  public:
    // One connection counted against its address while the slot is held; an empty slot is a
    // refused connection.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
        Slot& operator=(Slot&& o) noexcept;
        ~Slot() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }

      private:
        friend class RelayLimits;
        Slot(RelayLimits* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        void release();
        RelayLimits* owner_ = nullptr;
        std::string key_;
    };

    // `metrics` (not null) counts the refusals.
    RelayLimits(LimitOptions options, RelayMetrics* metrics);
    RelayLimits(const RelayLimits&) = delete;
    RelayLimits& operator=(const RelayLimits&) = delete;

    // Sets the limits; before the first connection, since the buckets start afresh.
    void configure(LimitOptions options);
    const LimitOptions& options() const { return options_; }

    // A new connection from `client`: held in the slot it returns, or refused (an empty slot).
    Slot admitConnection(const boost::asio::ip::address& client);
    // A room upgrade from `client`: false when the address has used up its upgrades.
    bool admitUpgrade(const boost::asio::ip::address& client);
    // A verified push for `room`: false when the room has used up its pushes.
    bool admitPush(const std::string& room);

  private:
    LimitOptions options_;
    RelayMetrics* metrics_;
    std::map<std::string, unsigned> open_;  // an entry only while it has connections
    TokenBuckets upgrades_;
    TokenBuckets pushes_;
    RefusalLog connLog_, upgradeLog_, pushLog_;
};

}  // namespace ostrel::relay
