// What travels between the daemon and the relay, and inside the phones' data frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel {

// Binary relay messages: a 4-byte big-endian client number, then one frame for or from it.
constexpr std::size_t kClientNumberSize = 4;
constexpr std::size_t kMinRelayMessage = kClientNumberSize + 1;

// Inner messages (the plaintext of a data frame), by first byte.
constexpr std::uint8_t kInnerTerminal = 0x00;
constexpr std::uint8_t kInnerControl = 0x01;
constexpr std::uint8_t kInnerDeviceToken = 0x02;

// Timing of the connection loop.
constexpr auto kDialTimeout = std::chrono::seconds(45);
constexpr auto kAuthDeadline = std::chrono::seconds(10);
constexpr auto kWriteDeadline = std::chrono::seconds(15);
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);
constexpr auto kRetryAfterDisconnect = std::chrono::seconds(2);

// Protocol labels (HKDF salts).
constexpr const char* kRelayAuthLabel = "ostrel-relay-auth-v1";
constexpr const char* kPushLabel = "ostrel-push-v1";

// A relay terminal's output: one read of at most this many bytes becomes one data frame.
constexpr std::size_t kTerminalChunk = 32768;
// Bytes one phone may have waiting in the connection's outgoing queue before its terminal output
// pump stops reading until the relay has taken them.
constexpr std::size_t kPeerQueueBudget = 256 * 1024;
// Keystrokes one phone may have waiting for its terminal. A phone that types this much more into
// a program that does not read it is cut off, so the daemon's memory stays bounded.
constexpr std::size_t kPeerInputLimit = 1024 * 1024;

}  // namespace ostrel
