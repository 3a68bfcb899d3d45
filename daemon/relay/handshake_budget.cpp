#include "daemon/relay/handshake_budget.h"

#include <algorithm>

namespace ostrel {

HandshakeBudget::HandshakeBudget(Rate perClient, Rate total)
    : perClient_(perClient), total_(total), all_{total.burst, Clock::now()} {}

void HandshakeBudget::refill(Bucket& b, const Rate& rate, Clock::time_point now) {
    if (now > b.updated) {
        double elapsed = std::chrono::duration<double>(now - b.updated).count();
        b.tokens = std::min(rate.burst, b.tokens + elapsed * rate.perSecond);
        b.updated = now;
    }
}

bool HandshakeBudget::allow(std::uint32_t client, Clock::time_point now) {
    auto [it, fresh] = clients_.try_emplace(client, Client{Bucket{perClient_.burst, now}, {}});
    (void)fresh;
    Client& c = it->second;
    // The client's own budget first, so that one flooding client does not also drain the total
    // that every other client number shares.
    refill(c.own, perClient_, now);
    if (c.own.tokens < 1) return false;
    // A client number served lately leaves the total's last tokens to the others.
    refill(all_, total_, now);
    const bool lately = c.served && now - *c.served < kLately;
    const double floor = lately ? std::min(kKeptForOthers, total_.burst - 1) : 0;
    if (all_.tokens < floor + 1) return false;
    c.own.tokens -= 1;
    all_.tokens -= 1;
    c.served = now;
    return true;
}

void HandshakeBudget::forget(std::uint32_t client) {
    clients_.erase(client);
}

void HandshakeBudget::reset() {
    clients_.clear();
    all_ = Bucket{total_.burst, Clock::now()};
}

}  // namespace ostrel
