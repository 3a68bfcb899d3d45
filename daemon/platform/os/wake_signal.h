// A task's sleep until another task on the same executor wakes it: a timer that never expires by
// itself, cancelled to wake every task waiting on it. A wake with nobody waiting is not kept, so a
// sleeper checks what it waits for before it waits, on the same thread as the tasks that wake it.
// The writer tasks of the daemon's relay connection and of the relay's connections sleep on one
// while their queues are empty.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

class WakeSignal {
  public:
    explicit WakeSignal(boost::asio::any_io_executor executor)
        : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

    // Returns when wake() is called (or the timer is destroyed). The expiry is never moved, since
    // that would cancel, and so wake, every other task waiting here.
    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Wakes every task waiting now.
    void wake() { timer_.cancel(); }

  private:
    boost::asio::steady_timer timer_;
};

}  // namespace ostrel
