// One relay connection's outgoing messages and the single writer that drains them.
//
// Every message to the relay goes through here, so exactly one write is in progress at any time.
// Messages are kept per client number and taken in turn, one message per client, so a phone whose
// terminal prints without pause cannot hold back another phone's answers. A terminal's output
// pump waits (waitForRoom) while its client has more than its budget queued, which makes the
// daemon read the terminal only as fast as the relay takes the output.
//
// The relay's own connections (relay/rooms/conn) have a writer of the same shape, and both
// sleep on a WakeSignal; the queues themselves stay apart because they differ where it matters.
// This one takes turns between phones and budgets each one, so one busy terminal cannot delay
// another phone; the relay's is one first-in-first-out queue per connection with a byte limit for
// the whole of it. This one closes at once with whatever is queued; the relay's writes what is
// queued and then a close frame. One queue serving both would carry both policies as options.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "daemon/platform/net/ws_dial.h"
#include "daemon/platform/os/wake_signal.h"

namespace ostrel {

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
  public:
    OutgoingQueue(boost::asio::any_io_executor ex, std::unique_ptr<WsConnection> ws);

    WsConnection& connection() { return *ws_; }
    void start();
    // Queues one binary message for `client` (its number already in front). Never blocks.
    void push(std::uint32_t client, std::string message);
    // Returns once `client` has no more than its budget queued, or the connection has closed.
    boost::asio::awaitable<void> waitForRoom(std::uint32_t client);
    // Closes the network connection; queued messages are dropped and waiters released.
    void close();
    bool closed() const { return closed_; }
    std::size_t queuedBytes(std::uint32_t client) const;

  private:
    boost::asio::awaitable<void> writer();

    // Everything here is touched only on the I/O thread.
    std::unique_ptr<WsConnection> ws_;
    std::map<std::uint32_t, std::deque<std::string>> queues_;
    std::map<std::uint32_t, std::size_t> bytes_;
    std::uint32_t nextTurn_ = 0;  // the writer takes the first client at or after this number
    WakeSignal wake_;             // the writer sleeps on it while the queue is empty
    WakeSignal room_;             // pumps sleep on it while their client is over budget
    boost::asio::steady_timer deadline_;
    bool closed_ = false;
};

}  // namespace ostrel
