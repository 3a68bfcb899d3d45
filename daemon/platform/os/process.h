// Child processes: program lookup, output capture and programs on a new pseudo-terminal.
// Every child gets only descriptors 0-2; everything else the daemon holds is closed before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel {

// The first executable regular file called `name` in the absolute directories of $PATH (empty
// and relative elements are skipped: they would search the working directory).
Result<std::string> lookPath(std::string_view name);

// The process environment with `key` set to `value` as its last entry (an earlier entry of the
// same name is dropped, so the new value is the one every reader sees).
std::vector<std::string> environWith(std::string_view key, std::string_view value);

struct CaptureResult {
    int exitStatus = 0;  // -1 when the child was ended by a signal
    std::string output;  // standard output; standard error is discarded
};
// Runs the program with the argument vector (without a shell) and waits for it; an error when it
// cannot be started, or when it has not finished within `limit` (then it is killed and reaped).
// A zero limit waits as long as the program runs.
Result<CaptureResult> runCapture(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(0));

struct PtyChild {
    int master = -1;  // primary side, non-blocking, close-on-exec
    pid_t pid = -1;
};
// Starts the program on a new pseudo-terminal of the given size: the child leads a new session
// with the secondary side as controlling terminal and standard input, output and error. A program
// that cannot be executed is an error here ("fork/exec PATH: reason"), not a child that exits.
Result<PtyChild> startOnPty(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::uint16_t rows,
                            std::uint16_t cols);

// Sets the terminal's window size (pixel sizes 0).
Status setWindowSize(int fd, std::uint16_t rows, std::uint16_t cols);

// Sends SIGKILL and waits for the child to end, so that it never lingers as a zombie.
void killAndReap(pid_t pid);

// Makes writes to a closed socket or pipe fail with EPIPE instead of ending the process.
void ignoreSigpipe();

}  // namespace ostrel
