#include "daemon/relay/handshake_budget.h"

#include <algorithm>

namespace ostrel {

HandshakeBudget::HandshakeBudget(Rate perClient, Rate total)
    : perClient_(perClient), total_(total), all_{total.burst, Clock::now()} {}

bool HandshakeBudget::take(Bucket& b, const Rate& rate, Clock::time_point now) {
    if (now > b.updated) {
        double elapsed = std::chrono::duration<double>(now - b.updated).count();
        b.tokens = std::min(rate.burst, b.tokens + elapsed * rate.perSecond);
        b.updated = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

bool HandshakeBudget::allow(std::uint32_t client, Clock::time_point now) {
    auto [it, fresh] = clients_.try_emplace(client, Bucket{perClient_.burst, now});
    (void)fresh;
    // The client's own budget first, so that one flooding client does not also drain the total
    // that every other client number shares.
    if (!take(it->second, perClient_, now)) return false;
    return take(all_, total_, now);
}

void HandshakeBudget::forget(std::uint32_t client) {
    clients_.erase(client);
}

void HandshakeBudget::reset() {
    clients_.clear();
    all_ = Bucket{total_.burst, Clock::now()};
}

}  // namespace ostrel
