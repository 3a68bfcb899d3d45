// The phone's side of pairing, the handshake and the data frames, written against the primitives
// alone, so that the daemon's side is checked against an independent mirror image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel::test {

Bytes hexBytes(std::string_view hex);

class PhoneMirror {
  public:
    PhoneMirror();

    const Bytes& pub() const { return longTerm_.pub; }

    // Pair request: 0x01, nonce, the phone key sealed under the pair key with `aad` (the daemon
    // public key from the pair link) as associated data.
    Bytes pairRequest(const Bytes& pairingSecret, const Bytes& aad) const;
    // The machine name from an acknowledgement, or the reason it does not open.
    Result<std::string> openPairAck(const Bytes& pairingSecret, const Bytes& ack) const;

    // hs1 for the daemon key `dPub`, with a fresh ephemeral key. `plaintext` replaces the phone
    // key inside (to build odd messages); empty means the phone key.
    Bytes hs1(const Bytes& dPub, const Bytes& plaintext = {});
    // Finishes the handshake from hs2: the phone's session (seals with the client-to-daemon key,
    // opens with the daemon-to-client key).
    Result<std::unique_ptr<session>> finish(const Bytes& hs2);

    // The traffic keys of the last finished handshake, to build frames by hand.
    const Bytes& c2d() const { return c2d_; }
    const Bytes& d2c() const { return d2c_; }

  private:
    Keypair longTerm_;
    Keypair eph_;
    Bytes dPub_;
    Bytes es_;
    Bytes c2d_, d2c_;
};

// The nonce of a data frame with counter `c`: four zero bytes, then c big-endian.
Bytes frameNonce(std::uint64_t c);
// A data frame sealed by hand under `key` with counter `c`.
Bytes dataFrame(const Bytes& key, std::uint64_t c, const Bytes& plaintext);

}  // namespace ostrel::test
