#include "daemon/config/state_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "daemon/platform/base/constant_time.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/query.h"
#include "daemon/platform/base/random.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

StateDir ostrelDir() {
    auto home = homeDir();
    if (!home) return StateDir{"", home.error()};
    std::string dir = joinPath(*home, ".ostrel");
    return StateDir{dir, mkdirAll(dir, kStateDirMode)};
}

namespace {

Result<std::string> loadOrCreateSecret(const char* name) {
    auto home = homeDir();
    if (!home) return home.error();
    std::string dir = joinPath(*home, ".ostrel");
    std::string file = joinPath(dir, name);
    // Only a missing file or one of white space is made anew. A file that is there but cannot be
    // read now (no descriptor left, no access) is an error: a new token would lock out every
    // client and installed hook that holds the old one.
    auto content = readFileIfExists(file);
    if (!content) return content.error();
    if (*content) {
        std::string_view t = trimSpace(**content);
        if (!t.empty()) return std::string(t);
    }
    if (Status st = mkdirAll(dir, kStateDirMode); !st) return Error{st.message()};
    auto rnd = secureRandom(8);
    if (!rnd) return rnd.error();
    std::string token = hexLower(*rnd);
    // Written whole through a temporary file: a kill or a full disk leaves the old file or the
    // new one, never an empty file that the next start would replace with yet another token.
    if (Status st = writeFileAtomic(file, token + "\n", kStateFileMode); !st) {
        return Error{st.message()};
    }
    return token;
}

}  // namespace

Result<std::string> loadOrCreateToken() {
    return loadOrCreateSecret("token");
}

Result<std::string> loadOrCreateHookToken() {
    return loadOrCreateSecret("hook-token");
}

bool tokenOK(std::string_view target, const std::string& token) {
    return !token.empty() && constantTimeEqual(queryValue(target, "token"), token);
}

std::string anotherDaemonMessage(long holderPid, const std::string& dir) {
    std::string pid = holderPid > 0 ? " (pid " + std::to_string(holderPid) + ")" : "";
    return "another ostrel-daemon" + pid + " is using " + dir;
}

namespace {

// The process id written in the lock file, 0 when it holds none.
long pidInFile(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    return pid > 0 && end != buf ? pid : 0;
}

}  // namespace

StateDirLock StateDirLock::acquire() {
    StateDirLock lock;
    StateDir dir = ostrelDir();
    lock.dir_ = dir.path;
    if (!dir.created) {  // also when the home directory is unknown
        lock.error_ = dir.created;
        return lock;
    }
    const std::string file = joinPath(dir.path, kDaemonLockFile);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStateFileMode);
    if (fd < 0) {
        lock.error_ = Error{"open " + file + ": " + std::strerror(errno)};
        return lock;
    }
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &want) != 0) {
        const int err = errno;
        if (err != EAGAIN && err != EACCES) {
            lock.error_ = Error{"lock " + file + ": " + std::strerror(err)};
            ::close(fd);
            return lock;
        }
        // The kernel names the holder; its own note in the file serves where it cannot (a
        // holder in another PID namespace reads as 0).
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        long pid = 0;
        if (::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) pid = held.l_pid;
        if (pid <= 0) pid = pidInFile(fd);
        ::close(fd);
        lock.outcome_ = Outcome::busy;
        lock.holderPid_ = pid;
        return lock;
    }
    // The holder's pid, for people and for a daemon that cannot ask the kernel. Not being able
    // to write it (a full disk) leaves the lock in force.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    lock.outcome_ = Outcome::held;
    lock.fd_ = fd;
    return lock;
}

StateDirLock::StateDirLock(StateDirLock&& other) noexcept
    : outcome_(other.outcome_),
      fd_(std::exchange(other.fd_, -1)),
      holderPid_(other.holderPid_),
      dir_(std::move(other.dir_)),
      error_(std::move(other.error_)) {}

StateDirLock::~StateDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel
