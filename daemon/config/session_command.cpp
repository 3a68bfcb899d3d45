#include "daemon/config/session_command.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "daemon/config/settings.h"
#include "daemon/platform/os/process.h"

namespace ostrel {

namespace {

// How long tmux may take to say whether a session exists.
constexpr std::chrono::seconds kHasSessionLimit{5};

// Letters, digits and the punctuation of file names: a word the shell runs as it is.
bool plainProgramWord(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '+' || c == '/' || c == '@' || c == ',';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> commandCannotStart(const std::string& command) {
    std::string_view text = command;
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    std::string_view word = text.substr(0, text.find_first_of(" \t"));
    if (!plainProgramWord(word)) return std::nullopt;
    if (lookPath(word)) return std::nullopt;
    const std::string program(word);
    if (program.find('/') != std::string::npos)
        return "cannot start " + program + ": not an executable file";
    const char* path = std::getenv("PATH");
    return "cannot start " + program + ": not found on PATH (" + (path ? path : "") + ")";
}

bool tmuxLacksSession(const std::string& tmuxPath, const std::string& name) {
    // "=" asks for this exact name, not a session whose name starts with it. has-session exits 1
    // both for a missing session and for a server that is not running.
    auto r =
        runCapture(tmuxPath, {kTmuxUtf8Flag, "has-session", "-t", "=" + name}, kHasSessionLimit);
    return r && r->exitStatus == 1;
}

}  // namespace ostrel
