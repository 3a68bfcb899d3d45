// relayPeer: one phone that completed a handshake on the current relay connection, and what it
// does with it: the tmux client it attached on a pseudo-terminal, the keystrokes on their way
// there, the output pumped back sealed, the session lists it asked for, and the teardown.
//
// The peer reaches the relay connection only through a PeerSink, so it knows nothing of dialling,
// authentication or frame dispatch. Every task of a peer runs on the I/O thread, as do the relay
// reader and teardown, so its fields need no lock of their own.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/bytes.h"

namespace ostrel {

// What a phone's peer needs of the relay connection it came on.
class PeerSink {
  public:
    virtual ~PeerSink() = default;
    // Queues one frame for the phone with this client number; dropped while disconnected.
    virtual void send(std::uint32_t client, const Bytes& frame) = 0;
    // Returns once the phone's output waiting for the relay is within its budget again, or the
    // connection is gone.
    virtual boost::asio::awaitable<void> waitForRoom(std::uint32_t client) = 0;
};

class relayPeer : public std::enable_shared_from_this<relayPeer> {
  public:
    relayPeer(std::uint32_t id, std::unique_ptr<session> sess, boost::asio::any_io_executor io,
              std::weak_ptr<PeerSink> sink);

    const std::uint32_t id;
    const std::unique_ptr<session> sess;

    // Seals `plaintext` in the phone's session and queues the frame. The counter is taken, the
    // frame sealed and queued in one step, so frames of one session leave in counter order.
    void sealAndSend(const Bytes& plaintext);

    // Starts the tmux client for the attach target on a terminal of `cols` x `rows`, unless the
    // peer has one, and the pump that sends its output to the phone.
    boost::asio::awaitable<void> attach(std::uint16_t cols, std::uint16_t rows);
    // Whether keystrokes can reach a terminal now.
    bool terminalOpen() const { return ptmx_ && ptmx_->is_open(); }
    // Resizes the terminal, if there is one.
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Queues keystrokes for the terminal and returns true; returns false, queueing nothing, when
    // the terminal already leaves too much unread: the phone is then to be cut off.
    bool queueInput(Bytes keys);
    // Asks for one more session list; lists are answered one after another on a task of the
    // peer's own, as the catalogue runs tmux and reads files.
    void requestList();

    // Teardown: closes the terminal, kills its process and waits for it to end.
    boost::asio::awaitable<void> close();

    // The attach target the phone asked for ("" for the default session) and the size it last
    // reported (0 until then).
    std::string target;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

  private:
    // Seals `plaintext` and queues the frame on `sink`, which the caller holds.
    void sealInto(PeerSink& sink, const Bytes& plaintext);
    boost::asio::awaitable<void> outputPump(std::shared_ptr<PeerSink> sink);
    boost::asio::awaitable<void> inputWriter();
    boost::asio::awaitable<void> listAnswerer();
    // Closes the terminal and reaps its process, once.
    boost::asio::awaitable<void> endTerminalNow();

    boost::asio::any_io_executor io_;
    std::weak_ptr<PeerSink> sink_;

    std::optional<boost::asio::posix::stream_descriptor> ptmx_;
    pid_t cmd_ = -1;
    bool closed_ = false;

    // Keystrokes on their way to the terminal. The relay reader only queues them; the peer's own
    // input writer hands them to the terminal, so a program that stops reading its input holds
    // up this phone alone.
    std::deque<Bytes> input_;
    std::size_t inputBytes_ = 0;
    bool inputWriting_ = false;  // the input writer task runs

    // "list" requests not yet answered.
    unsigned listsPending_ = 0;
};

}  // namespace ostrel
