// The live tmux sessions, as "tmux" catalogue entries.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/settings.h"
#include "daemon/platform/os/process.h"
#include "daemon/sessions/catalogue.h"
#include "daemon/sessions/detail_text.h"

namespace ostrel {

namespace {

// One line per session: name, window count, attached or detached, last activity (Unix seconds).
constexpr std::string_view kListFormat =
    "#{session_name}\t#{session_windows}\t#{?session_attached,attached,detached}\t"
    "#{session_activity}";
constexpr std::size_t kFieldCount = 4;
// A tmux that has not answered by then (a hung server) is killed and counts as one that failed:
// the catalogue goes out without tmux entries instead of never.
constexpr std::chrono::milliseconds kListLimit{5000};

// A signed 64-bit decimal integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> splitAt(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        s.remove_prefix(pos + 1);
    }
}

bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\r\v\f") == s.npos;
}

}  // namespace

std::vector<sessionItem> parseTmuxSessions(std::string_view output,
                                           std::chrono::system_clock::time_point now) {
    std::vector<sessionItem> items;
    // Lines are split as written; the output is not trimmed as a whole, because that would eat
    // the leading white space of the first session's name and so name another session.
    for (std::string_view line : splitAt(output, '\n')) {
        if (isBlank(line)) continue;
        auto fields = splitAt(line, '\t');
        if (fields.size() < kFieldCount) continue;
        const std::string_view name = fields[0], windows = fields[1], state = fields[2];
        std::string detail(windows);
        detail += windows == "1" ? " window" : " windows";
        detail += kDetailSeparator;
        detail += state;
        if (auto activity = parseInt64(fields[3])) {
            detail += kDetailSeparator;
            detail += humanAge(elapsedSinceUnix(now, *activity));
        }
        items.push_back(
            sessionItem{"tmux:" + std::string(name), "tmux", std::string(name), std::move(detail)});
    }
    return items;
}

std::vector<sessionItem> listTmuxSessions() {
    auto tmux = tmuxPath();
    if (!tmux) return {};
    auto run = runCapture(*tmux, {kTmuxUtf8Flag, "list-sessions", "-F", std::string(kListFormat)},
                          kListLimit);
    // No server running is a non-zero exit too: then there simply are no sessions.
    if (!run || run->exitStatus != 0) return {};
    return parseTmuxSessions(run->output, std::chrono::system_clock::now());
}

}  // namespace ostrel
