// The daemon's entry point: dispatch of the command line to the daemon or a one-shot command.
#pragma once

namespace ostrel {

// Runs ostrel-daemon with the process's arguments; returns the exit status (or exits itself).
int daemonMain(int argc, char** argv);

}  // namespace ostrel
