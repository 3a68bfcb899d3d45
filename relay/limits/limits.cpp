#include "relay/limits/limits.h"

#include "daemon/platform/base/log.h"
#include "relay/limits/address_key.h"

namespace ostrel::relay {

namespace {

using Clock = std::chrono::steady_clock;

// How many keys the buckets and the refusal logs remember at most: a few MiB at most.
constexpr std::size_t kMaxTrackedKeys = 65536;
constexpr std::size_t kMaxLoggedKeys = 4096;
constexpr auto kRefusalLogWindow = std::chrono::seconds(10);

}  // namespace

RelayLimits::Slot& RelayLimits::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
    }
    return *this;
}

void RelayLimits::Slot::release() {
    if (owner_ == nullptr) return;
    auto it = owner_->open_.find(key_);
    if (it != owner_->open_.end() && --it->second == 0) owner_->open_.erase(it);
    owner_ = nullptr;
}

RelayLimits::RelayLimits(LimitOptions options, RelayMetrics* metrics)
    : options_(options),
      metrics_(metrics),
      upgrades_(options.upgradesPerSec, options.upgradesPerSec, kMaxTrackedKeys),
      pushes_(options.pushesPerMin / 60.0, options.pushesPerMin, kMaxTrackedKeys),
      connLog_(kRefusalLogWindow, kMaxLoggedKeys),
      upgradeLog_(kRefusalLogWindow, kMaxLoggedKeys),
      pushLog_(kRefusalLogWindow, kMaxLoggedKeys) {}

void RelayLimits::configure(LimitOptions options) {
    options_ = options;
    upgrades_ = TokenBuckets(options.upgradesPerSec, options.upgradesPerSec, kMaxTrackedKeys);
    pushes_ = TokenBuckets(options.pushesPerMin / 60.0, options.pushesPerMin, kMaxTrackedKeys);
}

RelayLimits::Slot RelayLimits::admitConnection(const boost::asio::ip::address& client) {
    std::string key = limitKey(client);
    unsigned& open = open_[key];
    if (options_.connsPerAddr != 0 && open >= options_.connsPerAddr) {
        if (open == 0) open_.erase(key);
        metrics_->refused(Limit::connsPerAddr);
        if (auto unlogged = connLog_.note(key, Clock::now())) {
            logLine("connection from " + plainAddress(client).to_string() +
                    " refused: " + std::to_string(options_.connsPerAddr) +
                    " connections open from " + key + unloggedSuffix(*unlogged));
        }
        return {};
    }
    ++open;
    return Slot(this, std::move(key));
}

bool RelayLimits::admitUpgrade(const boost::asio::ip::address& client) {
    if (options_.upgradesPerSec == 0) return true;
    const std::string key = limitKey(client);
    const auto now = Clock::now();
    if (upgrades_.take(key, now)) return true;
    metrics_->refused(Limit::upgradesPerSec);
    if (auto unlogged = upgradeLog_.note(key, now)) {
        logLine("room upgrade from " + plainAddress(client).to_string() + " refused: over " +
                std::to_string(options_.upgradesPerSec) + " a second from " + key +
                unloggedSuffix(*unlogged));
    }
    return false;
}

bool RelayLimits::admitPush(const std::string& room) {
    if (options_.pushesPerMin == 0) return true;
    const auto now = Clock::now();
    if (pushes_.take(room, now)) return true;
    metrics_->refused(Limit::pushesPerMin);
    if (auto unlogged = pushLog_.note(room, now)) {
        logLine("push for room " + room + " rejected: rate limit" + unloggedSuffix(*unlogged));
    }
    return false;
}

}  // namespace ostrel::relay
