// What the fault and load tests share: a snapshot of a running process's resources (open
// descriptors, threads, child processes and zombies, resident memory) to compare before and after
// a load, the figure line each test prints, and raw HTTP exchanges on loopback.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace ostrel::test {

struct ProcStats {
    int fds = -1;      // entries of /proc/PID/fd
    int threads = -1;  // entries of /proc/PID/task
    int children = 0;  // processes whose parent is PID
    int zombies = 0;   // of those, the ones that ended and were not reaped
    double rssMiB = -1;
};
ProcStats procStats(pid_t pid);

// Waits up to `seconds` until descriptors, threads and children are back to `base` (or fewer)
// and no child is a zombie, then returns the last snapshot. Teardown ends asynchronously (a
// killed terminal is reaped on the blocking pool, memory is handed back a moment after the last
// client left), so the snapshot is taken once things have settled, or at the deadline.
ProcStats settledStats(pid_t pid, const ProcStats& base, double seconds = 15);

// "fds 12->12, threads 5->5, children 0->0, zombies 0, rss 7.1->7.3 MiB"
std::string statsFigure(const ProcStats& before, const ProcStats& after);

// Expects `after` to hold no more descriptors, threads or children than `before`, no zombie, and
// resident memory at most `rssMarginMiB` above `before`.
void expectNoLeak(const ProcStats& before, const ProcStats& after, double rssMarginMiB);

// Environment entries for a process whose memory is measured. Under AddressSanitizer freed memory
// waits in a quarantine of 256 MiB before it can be reused, so resident memory only grows and a
// leak could not be told from it; a quarantine of 1 MiB still catches a use soon after a free,
// and freed pages go back to the system within 100 ms. Without the sanitizer nothing reads them.
std::vector<std::string> measuredEnv();

// Prints "FIGURE name: text" on standard output and records it with the test's result.
void printFigure(const std::string& name, const std::string& text);

// Sends all of `data`; false when the peer has gone.
bool sendAll(int fd, const std::string& data);
// Reads until the peer closes or `seconds` pass; `closed` says which.
std::string readUntilClosed(int fd, double seconds, bool* closed = nullptr);
// One request on a new connection: what came back before the daemon closed it (or `seconds`
// passed). Empty when the connection could not be made.
std::string rawExchange(unsigned short port, const std::string& request, double seconds = 10);
// The status code of a raw answer ("HTTP/1.1 401 ..." gives 401), 0 without one.
int statusOf(const std::string& answer);
// Whether GET /health answers 200 with the daemon's JSON.
bool healthAnswers(unsigned short port);

}  // namespace ostrel::test
