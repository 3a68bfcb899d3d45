// A terminal client's program on a pseudo-terminal: started with TERM=xterm-256color, its output
// pumped to a receiver one read at a time, and ended by killing and reaping it. Shared by /ws and
// the relay terminals.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/platform/base/result.h"
#include "daemon/platform/os/process.h"

namespace ostrel {

// The most one delivery of terminal output holds: each becomes one message to the client.
constexpr std::size_t kTerminalReadSize = 32768;

// Starts `program` on a new pseudo-terminal of the given size, with TERM=xterm-256color as the
// last entry of its environment.
Result<PtyChild> startTerminal(const std::string& program, const std::vector<std::string>& args,
                               std::uint16_t rows, std::uint16_t cols);

// Receives one read of the terminal: `buf` holds the caller's `headroom` bytes, then the `n`
// bytes read. Returns false to stop the pump.
using TerminalOutput =
    std::function<boost::asio::awaitable<bool>(std::vector<std::uint8_t>& buf, std::size_t n)>;

// Reads the terminal until it ends, fails or `deliver` returns false. Each delivery holds what one
// read took plus whatever was already waiting behind it (up to kTerminalReadSize). One read runs
// while the last one is being delivered, and no further: a receiver that takes its time slows the
// reads, and memory stays at two buffers.
boost::asio::awaitable<void> pumpTerminal(boost::asio::posix::stream_descriptor& pty,
                                          std::size_t headroom, const TerminalOutput& deliver);

// Kills the terminal's program and waits for it on the blocking pool, so that it never lingers
// as a zombie and the I/O thread never waits.
boost::asio::awaitable<void> endTerminal(pid_t pid);

}  // namespace ostrel
