#include "relay/limits/limit_flags.h"

#include <charconv>

namespace ostrel::relay {

namespace {

constexpr unsigned kMaxLimit = 1000000;

Status parseLimit(const std::string& flag, const std::string& text, unsigned& out) {
    unsigned v = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || err != std::errc{} || end != text.data() + text.size() || v > kMaxLimit) {
        return Error{"--" + flag + ": not a whole number from 0 to " + std::to_string(kMaxLimit) +
                     ": " + text};
    }
    out = v;
    return {};
}

}  // namespace

void defineLimitFlags(FlagSet& fs, LimitFlagText& text) {
    const LimitOptions d;
    fs.defineString("max-conns-per-addr", &text.connsPerAddr, std::to_string(d.connsPerAddr),
                    "open connections from one client address at most (0: no limit)");
    fs.defineString("upgrades-per-sec", &text.upgradesPerSec, std::to_string(d.upgradesPerSec),
                    "room WebSocket upgrades from one client address a second, in bursts of as "
                    "many (0: no limit)");
    fs.defineString("pushes-per-min", &text.pushesPerMin, std::to_string(d.pushesPerMin),
                    "pushes accepted for one room a minute, in bursts of as many (0: no limit)");
}

Result<LimitOptions> limitOptions(const LimitFlagText& text) {
    LimitOptions o;
    if (Status s = parseLimit("max-conns-per-addr", text.connsPerAddr, o.connsPerAddr); !s) {
        return Error{s.message()};
    }
    if (Status s = parseLimit("upgrades-per-sec", text.upgradesPerSec, o.upgradesPerSec); !s) {
        return Error{s.message()};
    }
    if (Status s = parseLimit("pushes-per-min", text.pushesPerMin, o.pushesPerMin); !s) {
        return Error{s.message()};
    }
    return o;
}

}  // namespace ostrel::relay
