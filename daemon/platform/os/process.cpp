#include "daemon/platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#include <sys/syscall.h>
#endif

// posix_spawn can start a terminal's program where it can also close every other descriptor in
// the child (glibc 2.34 and later).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#include <spawn.h>
#define OSTREL_SPAWN_ON_PTY 1
#else
#define OSTREL_SPAWN_ON_PTY 0
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/platform/os/fs.h"

extern char** environ;

namespace ostrel {

namespace {

// Closes every descriptor from `first` up in a freshly forked child. Only async-signal-safe calls.
void closeFrom(int first) {
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd)
        ::close(fd);
}

// A pipe whose two ends are closed on exec.
int makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
}

std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The errno a child reported on its status pipe when exec failed, or 0 when the pipe closed
// without a word (exec succeeded). Closes the pipe.
int readExecError(int fd) {
    int err = 0;
    ssize_t got;
    do {
        got = ::read(fd, &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void writeErrno(int fd, int err) {
    ssize_t r = ::write(fd, &err, sizeof err);
    (void)r;
}

// The outcome of a finished capture: its exit status, or the reason exec failed.
Result<CaptureResult> captured(const std::string& path, int execErr, int waitStatus,
                               CaptureResult res) {
    if (execErr != 0) return Error{"fork/exec " + path + ": " + std::strerror(execErr)};
    res.exitStatus = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    return res;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
    std::string n(name);
    if (n.find('/') != std::string::npos) {
        if (isExecutableFile(n)) return n;
        return Error{"exec: " + n + ": not an executable file"};
    }
    const char* p = std::getenv("PATH");
    std::string path = p ? p : "";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string_view dir =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        // An empty or relative element would be searched from the working directory, so a
        // program planted there could be run in place of the real one: only absolute
        // directories count.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = joinPath(dir, n);
            if (isExecutableFile(candidate)) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Error{"exec: \"" + n + "\": executable file not found in $PATH"};
}

std::vector<std::string> environWith(std::string_view key, std::string_view value) {
    std::vector<std::string> env;
    std::string prefix = std::string(key) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.substr(0, prefix.size()) == prefix) continue;
        env.emplace_back(entry);
    }
    env.push_back(prefix + std::string(value));
    return env;
}

Result<CaptureResult> runCapture(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
    int out[2];
    int status[2];
    if (makePipe(out) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    if (makePipe(status) != 0) {
        int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        return Error{std::string("pipe: ") + std::strerror(err)};
    }
    auto argv = argvOf(path, args);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {out[0], out[1], status[0], status[1]})
            ::close(fd);
        return Error{"fork/exec " + path + ": " + std::strerror(err)};
    }
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(devnull, 2);
        // Keep the status pipe as descriptor 3 while everything else closes.
        int keep = ::dup2(status[1], 3);
        ::fcntl(keep, F_SETFD, FD_CLOEXEC);
        closeFrom(4);
        ::execv(path.c_str(), argv.data());
        writeErrno(3, errno);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(status[1]);
    int execErr = readExecError(status[0]);
    CaptureResult res;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    for (;;) {
        if (limit.count() > 0) {
            // Wait for output only until the deadline; a program that neither writes nor exits
            // is killed there.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd pfd {
                out[0], POLLIN, 0
            };
            int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                timedOut = ready == 0;
                break;
            }
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        res.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int ws = 0;
    if (limit.count() > 0 && !timedOut) {
        // The output ended; the program may still linger (its standard output closed early).
        for (;;) {
            pid_t r = ::waitpid(pid, &ws, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                timedOut = true;
                break;
            }
            ::usleep(5000);
        }
        if (!timedOut) return captured(path, execErr, ws, std::move(res));
    }
    if (timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (timedOut && execErr == 0) {
        return Error{path + ": no answer within " + std::to_string(limit.count()) + " ms"};
    }
    return captured(path, execErr, ws, std::move(res));
}

namespace {

std::vector<char*> envpOf(const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return envp;
}

#if OSTREL_SPAWN_ON_PTY
// Spawns without copying the daemon's address space: posix_spawn runs the child on the parent's
// memory until exec, so the cost does not grow with the daemon's size and the calling thread waits
// only for the exec itself. The child leads a new session; opening the secondary side there makes
// it the controlling terminal, and it becomes descriptors 0-2.
Result<PtyChild> spawnOnPty(const std::string& path, char* const argv[], char* const envp[],
                            const struct winsize& ws) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return Error{std::string("open /dev/ptmx: ") + std::strerror(errno)};
    char secondary[128];
    if (::unlockpt(master) != 0 || ::ptsname_r(master, secondary, sizeof secondary) != 0 ||
        ::ioctl(master, TIOCSWINSZ, &ws) != 0) {
        int err = errno;
        ::close(master);
        return Error{std::string("open /dev/ptmx: ") + std::strerror(err)};
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, secondary, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The daemon ignores SIGPIPE; the child starts with the default disposition and no signal
    // blocked, whatever the calling thread blocks.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) {
        ::close(master);
        return Error{"fork/exec " + path + ": " + std::strerror(err)};
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return PtyChild{master, pid};
}
#else
// forkpty, where posix_spawn cannot close the inherited descriptors or make a session: the child
// reports a failed exec on a close-on-exec status pipe.
Result<PtyChild> forkOnPty(const std::string& path, char* const argv[], char* const envp[],
                           struct winsize ws) {
    int status[2];
    if (makePipe(status) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        int err = errno;
        ::close(status[0]);
        ::close(status[1]);
        return Error{std::string("open /dev/ptmx: ") + std::strerror(err)};
    }
    if (pid == 0) {
        // forkpty made us a session leader with the terminal on 0-2. Keep the status pipe as 3
        // (close-on-exec, so a successful exec closes it) and drop everything else.
        int keep = ::dup2(status[1], 3);
        ::fcntl(keep, F_SETFD, FD_CLOEXEC);
        closeFrom(4);
        // The daemon ignores SIGPIPE; the child starts with the default disposition.
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(path.c_str(), argv, envp);
        writeErrno(3, errno);
        ::_exit(127);
    }
    ::close(status[1]);
    int execErr = readExecError(status[0]);
    if (execErr != 0) {
        ::close(master);
        int wst = 0;
        while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        return Error{"fork/exec " + path + ": " + std::strerror(execErr)};
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return PtyChild{master, pid};
}
#endif

}  // namespace

Result<PtyChild> startOnPty(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::uint16_t rows,
                            std::uint16_t cols) {
    auto argv = argvOf(path, args);
    auto envp = envpOf(env);
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
#if OSTREL_SPAWN_ON_PTY
    return spawnOnPty(path, argv.data(), envp.data(), ws);
#else
    return forkOnPty(path, argv.data(), envp.data(), ws);
#endif
}

Status setWindowSize(int fd, std::uint16_t rows, std::uint16_t cols) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Error{std::strerror(errno)};
    return {};
}

void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

void ignoreSigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace ostrel
