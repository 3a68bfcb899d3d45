// The catalogue of attachable sessions: the default session, live tmux sessions and the coding
// assistant's recent transcripts that can be resumed. Built afresh on every request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/json.h"

namespace ostrel {

struct sessionItem {
    std::string ID;
    std::string Kind;  // "new", "tmux" or "resume"
    std::string Title;
    std::string Detail;
};

// {"id":…,"kind":…,"title":…,"detail":…}, all four always written.
Json sessionItemJson(const sessionItem& item);

// The fixed "new" entry, the tmux sessions (without the default one) and up to 12 transcripts.
std::vector<sessionItem> listSessions();
std::vector<sessionItem> listTmuxSessions();
// The entries for tmux's session list, one line per session (name, windows, attached or
// detached, last activity in Unix seconds, separated by tabs); lines with fewer fields are skipped.
std::vector<sessionItem> parseTmuxSessions(std::string_view output,
                                           std::chrono::system_clock::time_point now);
// At most `limit` "resume" entries, newest first.
std::vector<sessionItem> listResumableSessions(std::size_t limit);

std::string transcriptCWD(const std::string& path);
std::string firstUserMessage(const std::string& path);
// "just now", "5m", "3h", "2d".
std::string humanAge(std::chrono::system_clock::duration d);

}  // namespace ostrel
