// relayPeer: one phone that completed a handshake on the current relay connection, with the
// terminal it attached, if any.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/e2e/crypto.h"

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

    // Teardown: closes the terminal, kills its process and waits for it to end.
    boost::asio::awaitable<void> close();
};

}  // namespace ostrel
