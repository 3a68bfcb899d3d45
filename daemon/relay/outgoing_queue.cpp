#include "daemon/relay/outgoing_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/relay/relay_timings.h"

namespace ostrel {

namespace asio = boost::asio;

OutgoingQueue::OutgoingQueue(asio::any_io_executor ex, std::unique_ptr<WsConnection> ws)
    : ws_(std::move(ws)), wake_(ex), room_(ex), deadline_(ex) {}

void OutgoingQueue::start() {
    asio::co_spawn(
        deadline_.get_executor(), [self = shared_from_this()] { return self->writer(); },
        asio::detached);
}

void OutgoingQueue::push(std::uint32_t client, std::string message) {
    if (closed_) return;
    bytes_[client] += message.size();
    queues_[client].push_back(std::move(message));
    wake_.wake();
}

std::size_t OutgoingQueue::queuedBytes(std::uint32_t client) const {
    auto it = bytes_.find(client);
    return it == bytes_.end() ? 0 : it->second;
}

asio::awaitable<void> OutgoingQueue::waitForRoom(std::uint32_t client) {
    while (!closed_ && queuedBytes(client) > kPeerQueueBudget)
        co_await room_.wait();
}

void OutgoingQueue::close() {
    if (closed_) return;
    closed_ = true;
    queues_.clear();
    bytes_.clear();
    ws_->closeTransport();
    wake_.wake();
    room_.wake();
}

asio::awaitable<void> OutgoingQueue::writer() {
    auto self = shared_from_this();
    while (!closed_) {
        if (queues_.empty()) {
            co_await wake_.wait();
            continue;
        }
        // Take turns between clients: the first client number at or after the turn.
        auto it = queues_.lower_bound(nextTurn_);
        if (it == queues_.end()) it = queues_.begin();
        std::uint32_t client = it->first;
        std::string message = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) queues_.erase(it);
        nextTurn_ = client + 1;

        // A write that does not finish within the deadline closes the connection, so the
        // reader fails and the connection loop dials again.
        deadline_.expires_after(kWriteDeadline);
        deadline_.async_wait([self](boost::system::error_code ec) {
            if (!ec) self->close();
        });
        Status written = co_await ws_->write(true, message);
        deadline_.cancel();
        if (closed_) break;
        auto b = bytes_.find(client);
        if (b != bytes_.end()) {
            b->second -= std::min(b->second, message.size());
            if (b->second == 0) bytes_.erase(b);
        }
        room_.wake();
        if (!written) {
            close();
            break;
        }
    }
}

}  // namespace ostrel
