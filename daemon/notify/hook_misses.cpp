#include "daemon/notify/hook_misses.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/config/state_dir.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// The file's size; 0 when it is missing or cannot be looked at.
std::uintmax_t sizeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace

std::string hookMissesPath() {
    return joinPath(ostrelDir().path, kHookMissesFile);
}

std::string hooksMissedMessage(const std::string& missesPath) {
    return "no hook has reached the daemon since it started: the hook command found no curl (see " +
           missesPath + ")";
}

HookArrivals::HookArrivals(std::string missesPath)
    : path_(std::move(missesPath)), sizeAtStart_(sizeOf(path_)) {}

void HookArrivals::noteArrival() {
    if (!arrived_.exchange(true)) logLine(kFirstHookMessage);
}

bool HookArrivals::check() {
    if (arrived_ || reported_) return false;
    if (sizeOf(path_) <= sizeAtStart_) return false;
    if (reported_.exchange(true)) return false;
    logLine(hooksMissedMessage(path_));
    return true;
}

void watchHookMisses(const asio::any_io_executor& executor,
                     std::shared_ptr<HookArrivals> arrivals) {
    asio::co_spawn(
        executor,
        [executor, arrivals = std::move(arrivals)]() -> asio::awaitable<void> {
            asio::steady_timer pause(executor);
            for (;;) {
                pause.expires_after(kHookMissesCheckInterval);
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                if (arrivals->check() || arrivals->arrived()) co_return;
            }
        },
        asio::detached);
}

}  // namespace ostrel
