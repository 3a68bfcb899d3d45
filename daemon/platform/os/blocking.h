// Work that blocks (running a program, reading many files, waitpid, an HTTP request) runs on a
// small thread pool and is awaited, so the awaiting coroutine keeps its sequential meaning while
// the I/O thread keeps serving every other connection.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace ostrel {

boost::asio::thread_pool& blockingPool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// A callable that owns anything (a lambda with captures of class type) must be passed as a named
// variable, not a temporary: GCC 12 can destroy a temporary of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> runBlocking(F&& f) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    return boost::asio::co_spawn(
        blockingPool(),
        [fn = std::decay_t<F>(std::forward<F>(f))]() mutable -> boost::asio::awaitable<T> {
            co_return fn();
        },
        boost::asio::use_awaitable);
}

}  // namespace ostrel
