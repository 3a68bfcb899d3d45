// relayClient: the daemon's one outbound connection to the relay, in the room named after its
// public key. It dials, answers the relay's challenge, then reads client-numbered frames from the
// phones and hands them to its FrameDispatch (frame_dispatch.h) one at a time; it reconnects for
// ever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "daemon/platform/net/ws_dial.h"
#include "daemon/relay/frame_dispatch.h"
#include "daemon/relay/outgoing_queue.h"
#include "daemon/relay/relay_peer.h"

namespace ostrel {

class relayClient : public PeerSink, public std::enable_shared_from_this<relayClient> {
  public:
    relayClient(boost::asio::io_context& io, std::string url, Bytes dPriv, Bytes dPub);

    // Fixed at creation; read without a lock.
    const std::string url;
    const SecretBytes dPriv;  // wiped when the client goes away
    const Bytes dPub;

    // A copy of the push key: empty until the first successful authentication, then the key of
    // the latest one (kept while disconnected). Safe from any thread.
    Bytes pushKey() const;

    // The connection loop; never returns.
    boost::asio::awaitable<void> loop();
    // Queues one frame for a phone; dropped silently while disconnected.
    void send(std::uint32_t client, const Bytes& frame) override;

    // Handles one message from the relay as the reader does: a text "left" notice, or a binary
    // message of a client number and a frame. Runs on the I/O thread.
    boost::asio::awaitable<void> handleMessage(WsMessage msg);
    // Hands every message for the phones to `sink` instead of a relay connection, so that the
    // dispatch can be driven without one (fuzzing harnesses and tests).
    void divertOutgoing(std::function<void(std::string message)> sink);
    // Ends every phone's terminal and forgets the phones.
    boost::asio::awaitable<void> closePeers();

  private:
    // Answers the relay's challenge on a fresh connection.
    boost::asio::awaitable<Status> authenticate(WsConnection& conn, const std::string& room);
    boost::asio::awaitable<void> readLoop(std::shared_ptr<OutgoingQueue> conn);
    boost::asio::awaitable<void> waitForRoom(std::uint32_t client) override;
    boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

    boost::asio::io_context& io_;

    mutable std::mutex mu_;  // guards pushKey_, which push tasks read from other threads
    Bytes pushKey_;

    // The current connection, and the phones on it with the meaning of their frames. Only the
    // I/O thread touches these: the connection loop and its reader, the output pumps and teardown
    // all run there.
    std::shared_ptr<OutgoingQueue> conn_;
    FrameDispatch dispatch_;
    std::function<void(std::string)> divert_;
};

// Creates the client and starts its connection loop on a task of its own; returns at once.
std::shared_ptr<relayClient> startRelayClient(boost::asio::io_context& io, const std::string& url,
                                              const Bytes& dPriv, const Bytes& dPub);

}  // namespace ostrel
