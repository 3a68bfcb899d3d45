// The pair request and acknowledgement, and the phone handshake (hs1/hs2), byte by byte.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/bytes.h"
#include "daemon/platform/result.h"

namespace ostrel {

// Frame kinds by first byte.
constexpr std::uint8_t kFramePairRequest = 0x01;
constexpr std::uint8_t kFramePairAck = 0x02;
constexpr std::uint8_t kFrameHs1 = 0x03;
constexpr std::uint8_t kFrameHs2 = 0x04;

// Pair request: 0x01, nonce (12), sealed phone key (32 + 16) = 61 bytes.
constexpr std::size_t kPairRequestNonceOffset = 1;
constexpr std::size_t kPairRequestCipherOffset = 13;
constexpr std::size_t kPairRequestMinSize = 61;
// hs1: 0x03, phone ephemeral key (32), nonce (12), sealed phone key (48) = 93 bytes.
constexpr std::size_t kHs1EphOffset = 1;
constexpr std::size_t kHs1NonceOffset = 33;
constexpr std::size_t kHs1CipherOffset = 45;
constexpr std::size_t kHs1MinSize = 93;
// hs2: 0x04, daemon ephemeral key (32), nonce (12), sealed random (32) = 77 bytes.
constexpr std::size_t kHs2EphOffset = 1;
constexpr std::size_t kHs2NonceOffset = 33;
constexpr std::size_t kHs2CipherOffset = 45;
constexpr std::size_t kHs2Size = 77;
constexpr std::size_t kHandshakeRandomSize = 16;

// The phone key from a pair request, opened with the pairing secret and the daemon key as
// associated data: "malformed pair request" or "pair decrypt failed".
Result<Bytes> openPairRequest(const Bytes& pairingSecret, const Bytes& dPub, const Bytes& msg);
// 0x02, nonce, sealed "ok" + machine name with the phone key as associated data.
Bytes makePairAck(const Bytes& pairingSecret, const Bytes& phonePub, const std::string& name);

struct HandshakeResult {
    Bytes hs2;
    std::unique_ptr<session> sess;
    Bytes phonePub;
};
// Answers hs1: "malformed hs1", the key-agreement error, "hs1 decrypt failed",
// "phone not authorized", in the order of the steps.
Result<HandshakeResult> daemonHandshake(const Bytes& dPriv, const Bytes& dPub,
                                        const std::function<bool(const Bytes&)>& authorized,
                                        const Bytes& hs1);

}  // namespace ostrel
