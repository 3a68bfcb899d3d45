// Whether a tmux session's command can start. tmux runs the command inside the new session and,
// when the program is missing, the session ends at once and its client prints only "[exited]":
// the reason is looked for here, before the session is opened, so that it can be told.
#pragma once

#include <optional>
#include <string>

namespace ostrel {

// Why `command` (the words run in a new session, e.g. "claude" or "claude --resume ID") cannot
// start: "cannot start claude: not found on PATH (PATH)" or "cannot start /x/claude: not an
// executable file". Nothing when its program is found, or when its first word is not a plain
// program name (a variable assignment or other shell text, which only the shell can judge).
std::optional<std::string> commandCannotStart(const std::string& command);

// Whether tmux says it has no session called exactly `name` (no server counts as none), so that
// opening it would run its command. False when it has one, and when tmux itself cannot be run or
// does not answer: starting the terminal then reports tmux's own failure, the truer reason.
// Blocks on a tmux run (at most a few seconds): for the blocking pool.
bool tmuxLacksSession(const std::string& tmuxPath, const std::string& name);

}  // namespace ostrel
