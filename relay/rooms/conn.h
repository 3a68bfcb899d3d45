// One WebSocket connection of the relay, a daemon's or a phone's, with its outgoing queue.
//
// Messages are queued and written by one writer task, one write at a time. The queue has a soft
// limit: senders that forward traffic wait for room (`waitForRoom`) before they queue, so a slow
// reader slows its senders instead of filling the relay's memory; small control messages are
// queued regardless. Everything here runs on the relay's one I/O thread.
//
// The daemon's relay connection has a writer of the same shape (daemon/relay/outgoing_queue), and
// both sleep on a WakeSignal. The queues stay apart: this one is first in, first out with one
// limit for the connection, and drains before its close frame; the daemon's takes turns between
// phones with a budget each and drops what is queued when it closes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/platform/os/wake_signal.h"

namespace ostrel::relay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Bytes a connection may have queued before forwarding to it waits.
constexpr std::size_t kQueueLimitBytes = 2 * 1024 * 1024;
// The largest message the relay reads from any peer; a larger one ends that connection.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// Without any traffic from the peer for this long (pings included) a connection is dropped.
constexpr std::chrono::seconds kIdleTimeout{60};
// The opening and closing handshakes of a WebSocket must finish within this time.
constexpr std::chrono::seconds kHandshakeTimeout{10};

struct RelayMessage {
    bool binary = true;
    std::string data;
};

class RelayConn : public std::enable_shared_from_this<RelayConn> {
  public:
    RelayConn(asio::any_io_executor executor, std::string remote);
    virtual ~RelayConn();
    RelayConn(const RelayConn&) = delete;
    RelayConn& operator=(const RelayConn&) = delete;

    // Starts the writer task; called once, after the opening handshake.
    void start();

    // Queues one message; dropped silently once the connection is closing or closed.
    virtual void send(RelayMessage m);
    // Whether forwarding to this connection should wait: its queue is over the limit (or, for a
    // peer on another relay node, that node asked to pause).
    virtual bool congested() const { return queuedBytes_ > kQueueLimitBytes; }
    std::size_t queuedBytes() const { return queuedBytes_; }
    // Waits until the queue is below its limit or the connection is closed (true), or until
    // `deadline` passes with the queue still full (false).
    asio::awaitable<bool> waitForRoom(std::chrono::steady_clock::time_point deadline);

    // The next message; nothing once the connection has ended (see lastError()).
    virtual asio::awaitable<std::optional<RelayMessage>> read() = 0;
    // Why the last read ended, for the log.
    const std::string& lastError() const { return lastError_; }

    // Writes what is queued, then a close frame with `code` and `reason`, then ends the
    // connection.
    void close(websocket::close_code code, std::string reason);
    // Ends the connection at once; what is queued is dropped and a pending read fails.
    void abort();
    bool closed() const { return state_ != State::open; }

    const std::string& remote() const { return remote_; }
    asio::any_io_executor executor() const { return executor_; }

  protected:
    virtual asio::awaitable<bool> writeMessage(const RelayMessage& m) = 0;
    virtual asio::awaitable<void> writeClose(const websocket::close_reason& reason) = 0;
    virtual void shutdownTransport() = 0;
    void setLastError(std::string e) { lastError_ = std::move(e); }
    // Wakes the senders waiting in waitForRoom, so that they look at congested() again.
    void wakeWaiters();

  private:
    enum class State { open, closing, aborted };
    asio::awaitable<void> writer();

    asio::any_io_executor executor_;
    std::string remote_;
    State state_ = State::open;
    std::deque<RelayMessage> queue_;
    std::size_t queuedBytes_ = 0;
    websocket::close_reason closeReason_;
    WakeSignal wake_;                           // the writer waits on it while the queue is empty
    std::vector<asio::steady_timer*> waiters_;  // senders waiting in waitForRoom
    std::string lastError_;
};

}  // namespace ostrel::relay
