#include "daemon/e2e/handshake.h"

#include <algorithm>
#include <stdexcept>

#include "daemon/platform/base/random.h"

namespace ostrel {

namespace {

// Nonces come from the secure random source; without it nothing can be sealed safely, a fault of
// the system that travels as an exception (see crypto.h).
Bytes mustRandom(std::size_t n) {
    auto r = secureRandom(n);
    if (!r) throw std::runtime_error(r.message());
    return std::move(*r);
}

Bytes slice(const Bytes& b, std::size_t off, std::size_t len) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off),
                 b.begin() + static_cast<std::ptrdiff_t>(off + len));
}

Bytes sliceFrom(const Bytes& b, std::size_t off) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off), b.end());
}

SecretBytes pairKey(const Bytes& pairingSecret) {
    return SecretBytes(hkdf32(pairingSecret, kPairLabel, {}));
}

}  // namespace

Result<Bytes> openPairRequest(const Bytes& pairingSecret, const Bytes& dPub, const Bytes& msg) {
    if (msg.size() < kPairRequestMinSize || msg[0] != kFramePairRequest) {
        return Error{"malformed pair request"};
    }
    SecretBytes key = pairKey(pairingSecret);
    auto phonePub = aeadOpen(key.bytes(), slice(msg, kPairRequestNonceOffset, kNonceSize),
                             sliceFrom(msg, kPairRequestCipherOffset), dPub);
    if (!phonePub || phonePub->size() != kKeySize) return Error{"pair decrypt failed"};
    return std::move(*phonePub);
}

Bytes makePairAck(const Bytes& pairingSecret, const Bytes& phonePub, const std::string& name) {
    Bytes nonce = mustRandom(kNonceSize);
    SecretBytes key = pairKey(pairingSecret);
    Bytes plaintext(kPairAckPrefix.size() + name.size());
    auto rest = std::copy(kPairAckPrefix.begin(), kPairAckPrefix.end(), plaintext.begin());
    std::copy(name.begin(), name.end(), rest);
    Bytes sealed = aeadSeal(key.bytes(), nonce, plaintext, phonePub);
    Bytes ack;
    ack.reserve(1 + kNonceSize + sealed.size());
    ack.push_back(kFramePairAck);
    ack.insert(ack.end(), nonce.begin(), nonce.end());
    ack.insert(ack.end(), sealed.begin(), sealed.end());
    return ack;
}

Result<HandshakeResult> daemonHandshake(const Bytes& dPriv, const Bytes& dPub,
                                        const std::function<bool(const Bytes&)>& authorized,
                                        const Bytes& hs1) {
    if (hs1.size() < kHs1MinSize || hs1[0] != kFrameHs1) return Error{"malformed hs1"};
    const Bytes phoneEph = slice(hs1, kHs1EphOffset, kKeySize);

    auto esR = ecdh(dPriv, phoneEph);
    if (!esR) return esR.error();
    SecretBytes es(std::move(*esR));

    SecretBytes hs1Key(hkdf32(es.bytes(), kHs1Label, concat(phoneEph, dPub)));
    auto opened = aeadOpen(hs1Key.bytes(), slice(hs1, kHs1NonceOffset, kNonceSize),
                           sliceFrom(hs1, kHs1CipherOffset), {});
    if (!opened || opened->size() != kKeySize) return Error{"hs1 decrypt failed"};
    Bytes phonePub = std::move(*opened);

    if (!authorized(phonePub)) return Error{"phone not authorized"};

    auto eph = newKeypair();
    if (!eph) return eph.error();
    SecretBytes random(mustRandom(kHandshakeRandomSize));

    auto seR = ecdh(eph->priv, phonePub);
    if (!seR) return seR.error();
    SecretBytes se(std::move(*seR));

    SecretBytes hs2Key(hkdf32(se.bytes(), kHs2Label, concat(eph->pub, phonePub)));
    Bytes nonce = mustRandom(kNonceSize);
    Bytes sealedRandom = aeadSeal(hs2Key.bytes(), nonce, random.bytes(), {});

    Bytes hs2;
    hs2.reserve(kHs2Size);
    hs2.push_back(kFrameHs2);
    hs2.insert(hs2.end(), eph->pub.begin(), eph->pub.end());
    hs2.insert(hs2.end(), nonce.begin(), nonce.end());
    hs2.insert(hs2.end(), sealedRandom.begin(), sealedRandom.end());

    // The phone's ephemeral key already passed the first key agreement, so this one succeeds.
    auto eeR = ecdh(eph->priv, phoneEph);
    if (!eeR) return eeR.error();
    SecretBytes ee(std::move(*eeR));

    Bytes ikm;
    ikm.reserve(3 * kKeySize);
    for (const SecretBytes* part : {&ee, &se, &es}) {
        ikm.insert(ikm.end(), part->bytes().begin(), part->bytes().end());
    }
    SecretBytes sessionSecret(hkdf32(ikm, kSessionLabel, random.bytes()));
    wipe(ikm);
    SessionKeys keys = sessionKeys(sessionSecret.bytes());

    HandshakeResult result;
    result.hs2 = std::move(hs2);
    result.sess = std::make_unique<session>(std::move(keys.d2c), std::move(keys.c2d));
    result.phonePub = std::move(phonePub);
    return result;
}

}  // namespace ostrel
