#include "relay/limits/refusal_log.h"

namespace ostrel::relay {

RefusalLog::RefusalLog(Clock::duration window, std::size_t maxKeys)
    : window_(window), maxKeys_(maxKeys) {}

std::optional<std::uint64_t> RefusalLog::note(const std::string& key, Clock::time_point now) {
    if (now >= nextSweep_) {
        // Kept for a second window, so that refusals left out in the first are told by the
        // line of the next refusal.
        std::erase_if(entries_,
                      [&](const auto& kv) { return now - kv.second.lastLine >= 2 * window_; });
        nextSweep_ = now + window_;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) return std::nullopt;
        entries_.emplace(key, Entry{now, 0});
        return 0;
    }
    Entry& e = it->second;
    if (now - e.lastLine < window_) {
        ++e.unlogged;
        return std::nullopt;
    }
    const std::uint64_t unlogged = e.unlogged;
    e = Entry{now, 0};
    return unlogged;
}

std::string unloggedSuffix(std::uint64_t unlogged) {
    if (unlogged == 0) return {};
    return " (" + std::to_string(unlogged) + " more since the previous line)";
}

}  // namespace ostrel::relay
