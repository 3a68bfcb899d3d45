// Process-wide settings, filled once from the command line before any task starts and only read
// afterwards, so they need no lock.
#pragma once

#include <string>

#include "daemon/platform/base/result.h"

namespace ostrel {

struct Settings {
    std::string listen = "0.0.0.0:8787";
    std::string session = "ostrel";
    std::string cmd = "claude";
    std::string name;
    std::string token;
    std::string relay;
};

const Settings& settings();
Settings& mutableSettings();  // start-up and tests only

// The connection token in effect; empty until the daemon's start-up sets it, and in the one-shot
// commands.
const std::string& activeToken();
void setActiveToken(std::string token);
// The hook token in effect (accepted by /hook only); empty when it could not be set up.
const std::string& activeHookToken();
void setActiveHookToken(std::string token);

// The host name as the system reports it, or "mac" when it cannot be read.
std::string defaultMachineName();

// The tmux program: an executable "tmux" on $PATH, else ~/.local/bin/tmux when that exists.
// Looked up anew on every call, so a tmux installed while the daemon runs is found.
Result<std::string> tmuxPath();

// The first argument of every tmux command the daemon runs. tmux decides from the locale
// variables whether it may use UTF-8; without a UTF-8 locale (env -i, cron, a bare service unit)
// it writes "_" for each tab of a list format and re-encodes non-ASCII output of the terminal.
// "-u" makes it use UTF-8 whatever the daemon's own locale.
inline constexpr const char* kTmuxUtf8Flag = "-u";

}  // namespace ostrel
