// The relay connection's timing and the bounds the daemon keeps per phone. The bytes on the wire
// are in daemon/protocol/wire.h, which this includes for the files that need both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "daemon/protocol/wire.h"

namespace ostrel {

// Timing of the connection loop.
constexpr auto kDialTimeout = std::chrono::seconds(45);
constexpr auto kAuthDeadline = std::chrono::seconds(10);
constexpr auto kWriteDeadline = std::chrono::seconds(15);
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);
constexpr auto kRetryAfterDisconnect = std::chrono::seconds(2);

// Bytes one phone may have waiting in the connection's outgoing queue before its terminal output
// pump stops reading until the relay has taken them.
constexpr std::size_t kPeerQueueBudget = 256 * 1024;
// Keystrokes one phone may have waiting for its terminal. A phone that types this much more into
// a program that does not read it is cut off, so the daemon's memory stays bounded.
constexpr std::size_t kPeerInputLimit = 1024 * 1024;

}  // namespace ostrel
