// Which refusals get a log line: at most one per key (an address, a room) per window, the line
// telling how many refusals of that key went unlogged since the key's previous line. A flood thus
// writes a line every window, not one per request. At most `maxKeys` keys are remembered, each
// for up to two windows after its line; refusals of other keys meanwhile get no line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrel::relay {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    RefusalLog(Clock::duration window, std::size_t maxKeys);

    // A refusal of `key`: the number of its refusals since its previous line that got none, when
    // this one gets a line; nothing when it gets none.
    std::optional<std::uint64_t> note(const std::string& key, Clock::time_point now);

  private:
    struct Entry {
        Clock::time_point lastLine;
        std::uint64_t unlogged = 0;
    };

    Clock::duration window_;
    std::size_t maxKeys_;
    Clock::time_point nextSweep_;
    std::unordered_map<std::string, Entry> entries_;
};

// The end of a refusal's log line: the refusals that went unlogged before it, when there were any.
std::string unloggedSuffix(std::uint64_t unlogged);

}  // namespace ostrel::relay
