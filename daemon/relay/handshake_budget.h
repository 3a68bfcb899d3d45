// How many handshakes and pair requests the daemon works on: anyone who knows the room name can
// send them, and each costs a key agreement, so a flood of them must not take the time that the
// established phones' frames need. Each client number may start a few in a burst and then one a
// second; all client numbers together a few dozen a second. What goes over is dropped unread.
// The total is shared out per client number: the last part of it is kept for client numbers that
// have had nothing worked on lately, so client numbers that flood (each within its own rate) use
// up only their part and a phone that comes to them is still worked on at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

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
    // How many of the total's tokens only client numbers not served lately may take, and how
    // long ago "lately" reaches.
    static constexpr double kKeptForOthers = 20;
    static constexpr std::chrono::seconds kLately{30};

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
    struct Client {
        Bucket own;
        std::optional<Clock::time_point> served;  // when the total last gave it a token
    };
    static void refill(Bucket& b, const Rate& rate, Clock::time_point now);

    Rate perClient_, total_;
    Bucket all_;
    // One entry per client number that sent a handshake on this connection; "left" removes it.
    std::map<std::uint32_t, Client> clients_;
};

}  // namespace ostrel
