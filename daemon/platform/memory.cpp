#include "daemon/platform/memory.h"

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

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void releaseFreeMemorySoon(const asio::any_io_executor& executor) {
    asio::co_spawn(
        executor,
        [executor]() -> asio::awaitable<void> {
            asio::steady_timer pause(executor, std::chrono::milliseconds(250));
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            releaseFreeMemory();
        },
        asio::detached);
}

}  // namespace ostrel
