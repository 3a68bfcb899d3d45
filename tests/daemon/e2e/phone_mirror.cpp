#include "tests/daemon/e2e/phone_mirror.h"

#include <stdexcept>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/random.h"

namespace ostrel::test {

namespace {

Keypair mustKeypair() {
    auto kp = newKeypair();
    if (!kp) throw std::runtime_error(kp.message());
    return *kp;
}

Bytes mustRandom(std::size_t n) {
    auto r = secureRandom(n);
    if (!r) throw std::runtime_error(r.message());
    return *r;
}

Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

Bytes part(const Bytes& b, std::size_t off, std::size_t len) {
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
}

}  // namespace

Bytes hexBytes(std::string_view hex) {
    auto b = unhex(hex);
    if (!b) throw std::runtime_error("bad hex in test");
    return *b;
}

PhoneMirror::PhoneMirror() : longTerm_(mustKeypair()) {}

Bytes PhoneMirror::pairRequest(const Bytes& pairingSecret, const Bytes& aad) const {
    Bytes key = hkdf32(pairingSecret, "ostrel-pair-v1", {});
    Bytes nonce = mustRandom(12);
    Bytes sealed = aeadSeal(key, nonce, longTerm_.pub, aad);
    Bytes tag{0x01};
    return cat({&tag, &nonce, &sealed});
}

Result<std::string> PhoneMirror::openPairAck(const Bytes& pairingSecret, const Bytes& ack) const {
    if (ack.size() < 13 || ack[0] != 0x02) return Error{"bad ack"};
    Bytes key = hkdf32(pairingSecret, "ostrel-pair-v1", {});
    auto pt = aeadOpen(key, part(ack, 1, 12), Bytes(ack.begin() + 13, ack.end()), longTerm_.pub);
    if (!pt) return pt.error();
    std::string text = toString(*pt);
    if (text.rfind("ok", 0) != 0) return Error{"ack without ok"};
    return text.substr(2);
}

Bytes PhoneMirror::hs1(const Bytes& dPub, const Bytes& plaintext) {
    eph_ = mustKeypair();
    dPub_ = dPub;
    auto es = ecdh(eph_.priv, dPub);
    if (!es) throw std::runtime_error(es.message());
    es_ = *es;
    Bytes info = cat({&eph_.pub, &dPub});
    Bytes key = hkdf32(es_, "ostrel-hs1-v1", info);
    Bytes nonce = mustRandom(12);
    Bytes sealed = aeadSeal(key, nonce, plaintext.empty() ? longTerm_.pub : plaintext, {});
    Bytes tag{0x03};
    return cat({&tag, &eph_.pub, &nonce, &sealed});
}

Result<std::unique_ptr<session>> PhoneMirror::finish(const Bytes& hs2) {
    if (hs2.size() != 77 || hs2[0] != 0x04) return Error{"bad hs2"};
    Bytes dEph = part(hs2, 1, 32);
    auto se = ecdh(longTerm_.priv, dEph);
    if (!se) return se.error();
    Bytes info = cat({&dEph, &longTerm_.pub});
    Bytes key = hkdf32(*se, "ostrel-hs2-v1", info);
    auto random = aeadOpen(key, part(hs2, 33, 12), part(hs2, 45, 32), {});
    if (!random) return random.error();
    if (random->size() != 16) return Error{"bad handshake random"};
    auto ee = ecdh(eph_.priv, dEph);
    if (!ee) return ee.error();
    Bytes ikm = cat({&*ee, &*se, &es_});
    Bytes secret = hkdf32(ikm, "ostrel-session-v1", *random);
    SessionKeys keys = sessionKeys(secret);
    c2d_ = keys.c2d;
    d2c_ = keys.d2c;
    return std::make_unique<session>(c2d_, d2c_);
}

Bytes frameNonce(std::uint64_t c) {
    Bytes n(4, 0);
    putBigEndian(n, c, 8);
    return n;
}

Bytes dataFrame(const Bytes& key, std::uint64_t c, const Bytes& plaintext) {
    Bytes frame{0x10};
    putBigEndian(frame, c, 8);
    Bytes sealed = aeadSeal(key, frameNonce(c), plaintext, {});
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    return frame;
}

}  // namespace ostrel::test
