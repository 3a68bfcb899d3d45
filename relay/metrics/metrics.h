// The relay's counters for /metrics: kept as atomics, since the I/O thread, the Web Push workers
// and the cluster code all count. The gauges of rooms, daemons and phones are not kept here: they
// are read from the room registry when the metrics are asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::relay {

// The way a forwarded message goes.
enum class Direction { toPhone, toDaemon };

// The limit that refused a connection, an upgrade or a push.
enum class Limit { connsPerAddr, upgradesPerSec, pushesPerMin, maxConns };

class RelayMetrics {
  public:
    struct Forwarded {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
    };

    // One message of `bytes` forwarded `direction`.
    void forwarded(Direction direction, std::size_t bytes) {
        Counters& c = direction == Direction::toPhone ? toPhone_ : toDaemon_;
        c.messages.fetch_add(1, std::memory_order_relaxed);
        c.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // A push request answered: accepted (a duplicate too) or refused.
    void pushAnswered(bool accepted) {
        (accepted ? pushesAccepted_ : pushesRefused_).fetch_add(1, std::memory_order_relaxed);
    }
    // One Web Push message taken by its push service.
    void pushDelivered() { pushesDelivered_.fetch_add(1, std::memory_order_relaxed); }
    void refused(Limit limit) {
        refused_[static_cast<int>(limit)].fetch_add(1, std::memory_order_relaxed);
    }
    // Set by the cluster code: whether the relay is connected to NATS, and each slow consumer
    // NATS reports.
    void setNatsConnected(bool connected) {
        natsConnected_.store(connected, std::memory_order_relaxed);
    }
    void natsSlowConsumer() { natsSlowConsumers_.fetch_add(1, std::memory_order_relaxed); }

    Forwarded forwarded(Direction direction) const {
        const Counters& c = direction == Direction::toPhone ? toPhone_ : toDaemon_;
        return {c.messages.load(std::memory_order_relaxed),
                c.bytes.load(std::memory_order_relaxed)};
    }
    std::uint64_t pushesAccepted() const { return pushesAccepted_.load(std::memory_order_relaxed); }
    std::uint64_t pushesRefused() const { return pushesRefused_.load(std::memory_order_relaxed); }
    std::uint64_t pushesDelivered() const {
        return pushesDelivered_.load(std::memory_order_relaxed);
    }
    std::uint64_t refusals(Limit limit) const {
        return refused_[static_cast<int>(limit)].load(std::memory_order_relaxed);
    }
    bool natsConnected() const { return natsConnected_.load(std::memory_order_relaxed); }
    std::uint64_t natsSlowConsumers() const {
        return natsSlowConsumers_.load(std::memory_order_relaxed);
    }

  private:
    struct Counters {
        std::atomic<std::uint64_t> messages{0};
        std::atomic<std::uint64_t> bytes{0};
    };
    Counters toPhone_, toDaemon_;
    std::atomic<std::uint64_t> pushesAccepted_{0}, pushesRefused_{0}, pushesDelivered_{0};
    std::atomic<std::uint64_t> refused_[4] = {0, 0, 0, 0};
    std::atomic<bool> natsConnected_{false};
    std::atomic<std::uint64_t> natsSlowConsumers_{0};
};

}  // namespace ostrel::relay
