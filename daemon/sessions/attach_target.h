// Attach targets: the tmux command line that opens a catalogue entry.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

struct Command {
    std::string program;
    std::vector<std::string> args;  // passed as an argument vector, never through a shell
    // The tmux session it opens or attaches to, and the command that runs in it when tmux
    // has to create it.
    std::string session;
    std::string sessionCommand;
};

// "tmux:NAME", "resume:ID:CWD", or anything else for the default session; always
// "-u new-session -A -s NAME ...".
Command commandForTarget(const std::string& tmuxPath, const std::string& target);

}  // namespace ostrel
