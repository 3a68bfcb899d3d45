#include "daemon/platform/os/memory.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel {

namespace asio = boost::asio;

namespace {

// Returns the free pages of every allocator arena to the system, so that a daemon that served
// many clients shrinks back to its idle size once they have left. Does nothing where the C
// library offers no such call.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

void releaseFreeMemorySoon(const asio::any_io_executor& executor) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPause = std::chrono::milliseconds(250);
    // One release is pending at a time, a quarter of a second after the last request: many
    // clients leaving together need only one, made once the last of them has let go.
    static std::atomic<Clock::rep> due{0};
    static std::atomic<bool> pending{false};
    due = (Clock::now() + kPause).time_since_epoch().count();
    if (pending.exchange(true)) return;
    asio::co_spawn(
        executor,
        [executor]() -> asio::awaitable<void> {
            // Cleared however the wait ends, also when the context goes away first.
            struct Done {
                ~Done() { pending = false; }
            } done;
            asio::steady_timer pause(executor);
            for (;;) {
                const Clock::time_point when{Clock::duration(due.load())};
                if (when <= Clock::now()) break;
                pause.expires_at(when);
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
            releaseFreeMemory();
        },
        asio::detached);
}

}  // namespace ostrel
