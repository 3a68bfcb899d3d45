// The pair request and acknowledgement, and the phone handshake (hs1/hs2), byte by byte.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "daemon/protocol/wire.h"

namespace ostrel {

// The layouts of these messages are in daemon/protocol/wire.h.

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
