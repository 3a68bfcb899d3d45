// Everything that travels between phone, relay and daemon, byte by byte: the sizes of the
// primitives, the protocol labels, frame kinds and layouts, inner-message kinds, the client-number
// prefix of relay messages and the text a push signature covers. The daemon, ostrel-relay and
// ostrel-phone all take them from here; every size is derived from the key, nonce and tag sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"

namespace ostrel {

// Sizes of the primitives: X25519 keys, ChaCha20-Poly1305 nonces and tags.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Protocol labels, passed to HKDF as the salt.
constexpr std::string_view kPairLabel = "ostrel-pair-v1";
constexpr std::string_view kHs1Label = "ostrel-hs1-v1";
constexpr std::string_view kHs2Label = "ostrel-hs2-v1";
constexpr std::string_view kSessionLabel = "ostrel-session-v1";
constexpr std::string_view kClientToDaemonLabel = "ostrel-c2d";
constexpr std::string_view kDaemonToClientLabel = "ostrel-d2c";
constexpr std::string_view kRelayAuthLabel = "ostrel-relay-auth-v1";
constexpr std::string_view kPushLabel = "ostrel-push-v1";

// Frame kinds, by first byte.
constexpr std::uint8_t kFramePairRequest = 0x01;
constexpr std::uint8_t kFramePairAck = 0x02;
constexpr std::uint8_t kFrameHs1 = 0x03;
constexpr std::uint8_t kFrameHs2 = 0x04;
constexpr std::uint8_t kDataFrameTag = 0x10;

// Pair request: kind, nonce, the phone key sealed with the daemon key as associated data.
constexpr std::size_t kPairRequestNonceOffset = 1;
constexpr std::size_t kPairRequestCipherOffset = kPairRequestNonceOffset + kNonceSize;
constexpr std::size_t kPairRequestMinSize = kPairRequestCipherOffset + kKeySize + kTagSize;  // 61

// Pair acknowledgement: kind, nonce, "ok" and the machine name sealed with the phone key as
// associated data.
constexpr std::string_view kPairAckPrefix = "ok";
constexpr std::size_t kPairAckNonceOffset = 1;
constexpr std::size_t kPairAckCipherOffset = kPairAckNonceOffset + kNonceSize;
constexpr std::size_t kPairAckMinSize = kPairAckCipherOffset + kPairAckPrefix.size() + kTagSize;

// hs1: kind, the phone's ephemeral key, nonce, the phone key sealed.
constexpr std::size_t kHs1EphOffset = 1;
constexpr std::size_t kHs1NonceOffset = kHs1EphOffset + kKeySize;
constexpr std::size_t kHs1CipherOffset = kHs1NonceOffset + kNonceSize;
constexpr std::size_t kHs1MinSize = kHs1CipherOffset + kKeySize + kTagSize;  // 93

// hs2: kind, the daemon's ephemeral key, nonce, random bytes sealed.
constexpr std::size_t kHandshakeRandomSize = 16;
constexpr std::size_t kHs2EphOffset = 1;
constexpr std::size_t kHs2NonceOffset = kHs2EphOffset + kKeySize;
constexpr std::size_t kHs2CipherOffset = kHs2NonceOffset + kNonceSize;
constexpr std::size_t kHs2Size = kHs2CipherOffset + kHandshakeRandomSize + kTagSize;  // 77

// Data frame: kind, 8-byte big-endian counter, ciphertext with its tag.
constexpr std::size_t kDataFrameCounterOffset = 1;
constexpr std::size_t kDataFrameCounterSize = 8;
constexpr std::size_t kDataFrameCipherOffset = kDataFrameCounterOffset + kDataFrameCounterSize;
constexpr std::size_t kDataFrameMinSize = kDataFrameCipherOffset + kTagSize;  // 25

// Inner messages (the plaintext of a data frame), by first byte.
constexpr std::uint8_t kInnerTerminal = 0x00;
constexpr std::uint8_t kInnerControl = 0x01;
constexpr std::uint8_t kInnerDeviceToken = 0x02;

// Binary messages between relay and daemon: a 4-byte big-endian client number, then one frame
// for or from that phone.
constexpr std::size_t kClientNumberOffset = 0;
constexpr std::size_t kClientNumberSize = 4;
constexpr std::size_t kClientPayloadOffset = kClientNumberOffset + kClientNumberSize;
constexpr std::size_t kMinRelayMessage = kClientPayloadOffset + 1;
// The binary message that carries `payload` for or from phone `client`, in either direction.
std::string relayMessage(std::uint32_t client, std::string_view payload);
inline std::string relayMessage(std::uint32_t client, const Bytes& payload) {
    return relayMessage(
        client, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}
// A binary message between relay and daemon taken apart: the phone's client number and the
// frame after it, which points into the message.
struct RelayMessageParts {
    std::uint32_t client = 0;
    std::string_view payload;
};
// The inverse of relayMessage; nothing when the message is shorter than the client number.
std::optional<RelayMessageParts> splitRelayMessage(std::string_view message);

// The largest push request body (POST /push/ROOM) the relay reads; a daemon sends a push to many
// devices in several requests so that none is larger.
constexpr std::size_t kMaxPushRequestBytes = 256 * 1024;

// The text a push request's MAC covers: room, ts, title and body, each but the last followed by
// a line feed.
std::string pushSignedText(std::string_view room, std::int64_t ts, std::string_view title,
                           std::string_view body);

}  // namespace ostrel
