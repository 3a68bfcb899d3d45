#include "relay/rooms/conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::relay {

RelayConn::RelayConn(asio::any_io_executor executor, std::string remote)
    : executor_(executor), remote_(std::move(remote)), wake_(executor) {}

RelayConn::~RelayConn() = default;

void RelayConn::start() {
    asio::co_spawn(
        executor_, [self = shared_from_this()] { return self->writer(); }, asio::detached);
}

void RelayConn::send(RelayMessage m) {
    if (state_ != State::open) return;
    queuedBytes_ += m.data.size();
    queue_.push_back(std::move(m));
    wake_.wake();
}

asio::awaitable<bool> RelayConn::waitForRoom(std::chrono::steady_clock::time_point deadline) {
    while (state_ == State::open && congested()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        asio::steady_timer timer(executor_, deadline);
        waiters_.push_back(&timer);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &timer), waiters_.end());
    }
    co_return true;
}

void RelayConn::close(websocket::close_code code, std::string reason) {
    if (state_ != State::open) return;
    state_ = State::closing;
    closeReason_ = websocket::close_reason(code);
    closeReason_.reason = std::move(reason);
    wake_.wake();
    wakeWaiters();
}

void RelayConn::abort() {
    if (state_ == State::aborted) return;
    state_ = State::aborted;
    queue_.clear();
    queuedBytes_ = 0;
    shutdownTransport();
    wake_.wake();
    wakeWaiters();
}

void RelayConn::wakeWaiters() {
    for (auto* t : waiters_)
        t->cancel();
}

asio::awaitable<void> RelayConn::writer() {
    for (;;) {
        while (queue_.empty() && state_ == State::open)
            co_await wake_.wait();
        if (state_ == State::aborted) break;
        if (queue_.empty()) {  // closing, and everything queued has been written
            co_await writeClose(closeReason_);
            break;
        }
        RelayMessage m = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= m.data.size();
        bool ok = co_await writeMessage(m);
        wakeWaiters();
        if (!ok) break;
    }
    // However the writer ends, the connection is over: a pending read fails and ends its task.
    abort();
}

}  // namespace ostrel::relay
