// The daemon's state directory, ~/.ostrel (mode 0700), and its connection token.
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kStateFileMode = 0600;

struct StateDir {
    std::string path;  // empty only when the home directory is unknown
    Status created;    // the outcome of creating the directory
};
// The state directory's path, after an attempt to create it with any missing parents.
StateDir ostrelDir();

// The stored token, generated (16 lower-case hex digits from 8 random bytes) and written with a
// line feed when the file is missing, unreadable or holds only white space.
Result<std::string> loadOrCreateToken();

// The hook token, ~/.ostrel/hook-token, made and kept like the connection token. The installed
// hook command carries it instead of the connection token: it sits in the assistant's settings
// file and on curl's command line, where other local users can read it, and it opens only
// /hook, never a shell through /ws.
Result<std::string> loadOrCreateHookToken();

// Whether the query string carries `token` as the first value of its "token" parameter. The
// comparison takes the same time wherever the first difference lies.
bool tokenOK(std::string_view target, const std::string& token);

// The running daemon's hold on the state directory: a write lock on ~/.ostrel/daemon.lock, whose
// content is the holder's process id. The lock is a POSIX record lock on a descriptor opened
// close-on-exec, so no child holds it (record locks are not inherited across fork either) and it
// ends with the process, however that ends; a tmux server started by the daemon keeps nothing.
class StateDirLock {
  public:
    enum class Outcome {
        held,    // this process holds the lock until the object goes
        busy,    // another process holds it: holderPid (0 when unknown) and dir name it
        failed,  // the lock file could not be opened or locked: error says why
    };

    // Creates the state directory if needed and takes the lock without waiting.
    static StateDirLock acquire();

    StateDirLock(StateDirLock&& other) noexcept;
    StateDirLock& operator=(StateDirLock&&) = delete;
    StateDirLock(const StateDirLock&) = delete;
    ~StateDirLock();

    Outcome outcome() const { return outcome_; }
    long holderPid() const { return holderPid_; }
    const std::string& dir() const { return dir_; }
    const Status& error() const { return error_; }

  private:
    StateDirLock() = default;
    Outcome outcome_ = Outcome::failed;
    int fd_ = -1;
    long holderPid_ = 0;
    std::string dir_;
    Status error_;
};

// The name of the lock file in the state directory.
constexpr const char* kDaemonLockFile = "daemon.lock";

// The line a daemon refused by a running one logs before it exits:
// "another ostrel-daemon (pid PID) is using DIR", or without "(pid PID)" when it is unknown.
std::string anotherDaemonMessage(long holderPid, const std::string& dir);

}  // namespace ostrel
