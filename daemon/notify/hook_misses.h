// Hooks that did not reach the daemon: the installed hook command appends a line to the misses
// file in the state directory when it finds no curl to post with. The daemon notes every hook
// that reaches /hook and looks at the file now and then; when the file has grown since the start
// and no hook has reached it in that time, it says so in one log line, once per run.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel {

// The misses file's name in the state directory.
constexpr const char* kHookMissesFile = "hook-misses";

// How often the daemon looks at the misses file.
constexpr std::chrono::seconds kHookMissesCheckInterval{2};

// The misses file in the state directory (whose creation error is not reported here).
std::string hookMissesPath();

// The line logged when hooks were missed and none has reached the daemon since its start.
std::string hooksMissedMessage(const std::string& missesPath);
// The line logged when the first hook since the start reaches the daemon.
constexpr const char* kFirstHookMessage = "hook received, the first since the daemon started";

class HookArrivals {
  public:
    // Remembers the misses file's size now, so that only later misses count.
    explicit HookArrivals(std::string missesPath);

    // A hook with a valid token reached /hook; the first one is logged.
    void noteArrival();
    // Looks at the misses file once: logs hooksMissedMessage when it has grown since the start,
    // no hook has arrived and the line was not logged before. Whether it logged.
    bool check();

    bool arrived() const { return arrived_; }

  private:
    std::string path_;
    std::uintmax_t sizeAtStart_ = 0;
    std::atomic<bool> arrived_{false};
    std::atomic<bool> reported_{false};
};

// Calls `arrivals->check()` every kHookMissesCheckInterval on `executor` until the check has
// logged, a hook has arrived, or the executor's context stops.
void watchHookMisses(const boost::asio::any_io_executor& executor,
                     std::shared_ptr<HookArrivals> arrivals);

}  // namespace ostrel
