// relayPeer: one phone that completed a handshake on the current relay connection, with the
// terminal it attached, if any.
#pragma once

#include <sys/types.h>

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

struct relayPeer {
    relayPeer(std::uint32_t id, std::unique_ptr<session> sess) : id(id), sess(std::move(sess)) {}

    const std::uint32_t id;
    const std::unique_ptr<session> sess;

    // The terminal fields. Every task that touches them (the relay reader, the peer's output
    // pump, teardown) runs on the I/O thread, so they need no lock of their own.
    std::optional<boost::asio::posix::stream_descriptor> ptmx;
    pid_t cmd = -1;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string target;
    bool closed = false;

    // Keystrokes on their way to the terminal. The relay reader only queues them; the peer's own
    // input writer hands them to the terminal, so a program that stops reading its input holds
    // up this phone alone.
    std::deque<Bytes> input;
    std::size_t inputBytes = 0;
    bool inputWriting = false;  // the input writer task runs

    // "list" requests not yet answered; one task per peer answers them in turn.
    unsigned listsPending = 0;

    // Teardown: closes the terminal, kills its process and waits for it to end.
    boost::asio::awaitable<void> close();
};

}  // namespace ostrel
