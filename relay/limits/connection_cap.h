// The relay's ceiling on open connections, below its descriptor limit: each connection takes a
// descriptor, and a relay out of descriptors can no longer accept anyone (a new phone's
// handshake and a page request then wait until others close). Past the ceiling a connection is
// closed at once; the descriptors left over serve files, NATS and the connections to push
// services. Refusals get one log line every 10 s, with the count of those left out.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <string>

#include "relay/limits/refusal_log.h"
#include "relay/metrics/metrics.h"

namespace ostrel::relay {

// The process's descriptor limit: the soft limit before and after raising it to the hard one,
// and why raising failed (empty when it did not).
struct DescriptorLimit {
    std::size_t before = 0;
    std::size_t now = 0;
    std::string problem;
};
// Raises the soft RLIMIT_NOFILE to the hard limit (to 1 << 20 when the hard one is unlimited).
DescriptorLimit raiseDescriptorLimit();

// The start's line about the ceiling: "at most N connections open at once (descriptor limit M,
// raised from B)".
std::string ceilingLine(std::size_t ceiling, const DescriptorLimit& descriptors);

// The most connections a process with `descriptors` should hold open: all but a reserve of an
// eighth, at least 64 and at most 4096 descriptors, and never less than half.
std::size_t connectionCeiling(std::size_t descriptors);

class ConnectionCap {
  public:
    // One open connection, counted while the ticket is held; an empty ticket is a refusal.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Ticket& operator=(Ticket&& o) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }

      private:
        friend class ConnectionCap;
        explicit Ticket(ConnectionCap* owner) : owner_(owner) {}
        void release();
        ConnectionCap* owner_ = nullptr;
    };

    // `metrics` (not null) counts the refusals. A ceiling of 0 is none.
    explicit ConnectionCap(RelayMetrics* metrics) : metrics_(metrics) {}
    ConnectionCap(const ConnectionCap&) = delete;
    ConnectionCap& operator=(const ConnectionCap&) = delete;

    // Sets the ceiling and the descriptor limit it comes from (told in the refusals' line).
    void configure(std::size_t ceiling, std::size_t descriptors);
    std::size_t ceiling() const { return ceiling_; }

    // A new connection from `client`: its ticket, or an empty one when the ceiling is reached.
    Ticket admit(const boost::asio::ip::address& client);
    std::size_t open() const { return open_; }

  private:
    RelayMetrics* metrics_;
    std::size_t ceiling_ = 0;
    std::size_t descriptors_ = 0;
    std::size_t open_ = 0;
    RefusalLog log_{std::chrono::seconds(10), 1};
};

}  // namespace ostrel::relay
