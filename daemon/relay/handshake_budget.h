// How many handshakes and pair requests the daemon works on: anyone who knows the room name can
// send them, and each costs a key agreement, so a flood of them must not take the time that the
// established phones' frames need. Each client number may start a few in a burst and then one a
// second; all client numbers together a few dozen a second. What goes over is dropped unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace ostrel {

class HandshakeBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // A token bucket: `burst` at once, refilled at `perSecond`.
    struct Rate {
        double burst;
        double perSecond;
    };
    static constexpr Rate kPerClient{5, 1};
    static constexpr Rate kTotal{100, 50};

    HandshakeBudget(Rate perClient = kPerClient, Rate total = kTotal);

    // Whether `client` may have one more handshake worked on at `now`; takes it from the budget.
    bool allow(std::uint32_t client, Clock::time_point now);
    // The client has left: its bucket goes (its number may come back as a new phone).
    void forget(std::uint32_t client);
    // A new relay connection: every client number starts afresh.
    void reset();

  private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    static bool take(Bucket& b, const Rate& rate, Clock::time_point now);

    Rate perClient_, total_;
    Bucket all_;
    // One bucket per client number that sent a handshake on this connection; "left" removes it.
    std::map<std::uint32_t, Bucket> clients_;
};

}  // namespace ostrel
