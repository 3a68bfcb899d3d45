#include "daemon/e2e/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "daemon/platform/base/random.h"

namespace ostrel {

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr const char* kAuthFailed = "chacha20poly1305: message authentication failed";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Algorithms are fetched once per process: an implicit fetch on every call is a measurable cost.
const EVP_CIPHER* chacha20Poly1305() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return m;
}
const EVP_MD* sha256Algorithm() {
    static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m;
}

// A failure of the library itself (out of memory, a missing algorithm), never of the input.
[[noreturn]] void internalFault(const char* what) {
    throw std::runtime_error(std::string("crypto: ") + what + " failed");
}

void checkAeadSizes(std::size_t keySize, std::size_t nonceSize) {
    if (keySize != kKeySize || nonceSize != kNonceSize) {
        throw std::invalid_argument("chacha20poly1305: key must be 32 bytes and nonce 12 bytes");
    }
}

// A fresh cipher context per operation: freeing it wipes the key schedule, so no key outlives the
// call that used it.
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
CipherCtxPtr newCipherCtx() {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) internalFault("cipher context");
    return ctx;
}

// Encrypts `n` bytes of `pt` to `out` (n bytes) and writes the tag after them (16 bytes).
// `out` may equal `pt`.
void sealInto(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* pt,
              std::size_t n, const std::uint8_t* aad, std::size_t aadLen, std::uint8_t* out) {
    CipherCtxPtr holder = newCipherCtx();
    EVP_CIPHER_CTX* ctx = holder.get();
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, chacha20Poly1305(), key, nonce, nullptr) != 1) {
        internalFault("chacha20poly1305 init");
    }
    if (aadLen > 0 && EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) {
        internalFault("chacha20poly1305 aad");
    }
    if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, pt, static_cast<int>(n)) != 1) {
        internalFault("chacha20poly1305 encrypt");
    }
    if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) internalFault("chacha20poly1305 final");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + n) != 1) {
        internalFault("chacha20poly1305 tag");
    }
}

// Decrypts `ctLen` bytes (ciphertext and tag) into `out` (ctLen - 16 bytes); false when the tag
// does not verify, in which case `out` must be discarded.
bool openInto(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ct,
              std::size_t ctLen, const std::uint8_t* aad, std::size_t aadLen, std::uint8_t* out) {
    if (ctLen < kTagSize) return false;
    const std::size_t n = ctLen - kTagSize;
    CipherCtxPtr holder = newCipherCtx();
    EVP_CIPHER_CTX* ctx = holder.get();
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx, chacha20Poly1305(), key, nonce, nullptr) != 1) {
        internalFault("chacha20poly1305 init");
    }
    if (aadLen > 0 && EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) {
        internalFault("chacha20poly1305 aad");
    }
    if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, ct, static_cast<int>(n)) != 1) {
        internalFault("chacha20poly1305 decrypt");
    }
    // The tag is only read here; OpenSSL does not write through the pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<std::uint8_t*>(ct + n)) != 1) {
        internalFault("chacha20poly1305 tag");
    }
    return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

void dataNonce(std::uint64_t counter, std::uint8_t nonce[kNonceSize]) {
    for (int i = 0; i < 4; ++i)
        nonce[i] = 0;
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

PkeyPtr x25519Private(const Bytes& priv) {
    return PkeyPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

}  // namespace

void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

SecretBytes::~SecretBytes() {
    wipe(b_);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe(b_);
        b_ = other.b_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(b_);
        b_ = std::move(other.b_);
        other.b_.clear();
    }
    return *this;
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) internalFault("hmac context");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is a valid HMAC key (it pads to a block of zeros); the pointer must not be null.
    static const std::uint8_t kNoKey = 0;
    const std::uint8_t* k = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) internalFault("hmac init");
    if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
        internalFault("hmac update");
    }
    Bytes out(kSha256Size);
    std::size_t outLen = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != kSha256Size) {
        internalFault("hmac final");
    }
    return out;
}

Bytes sha256(const Bytes& data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) internalFault("digest context");
    Bytes out(kSha256Size);
    unsigned int outLen = 0;
    if (EVP_DigestInit_ex2(ctx.get(), sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &outLen) != 1 || outLen != kSha256Size) {
        internalFault("sha256");
    }
    return out;
}

// HKDF (RFC 5869) built from HMAC-SHA256: PRK = HMAC(salt, secret), then the first output block
// T(1) = HMAC(PRK, info || 0x01), which is exactly the 32 bytes wanted. An empty salt equals the
// RFC's default of 32 zero bytes, since HMAC pads its key with zeros.
Bytes hkdf32(const Bytes& secret, std::string_view salt, const Bytes& info) {
    SecretBytes prk(hmacSha256(toBytes(salt), secret));
    Bytes block;
    block.reserve(info.size() + 1);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(0x01);
    return hmacSha256(prk.bytes(), block);
}

Result<Bytes> ecdh(const Bytes& priv, const Bytes& pub) {
    if (priv.size() != kKeySize || pub.size() != kKeySize) {
        return Error{"x25519: bad key length"};
    }
    PkeyPtr mine = x25519Private(priv);
    PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
    if (!mine || !theirs) internalFault("x25519 key");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) internalFault("x25519 init");
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1) {
        internalFault("x25519 peer");
    }
    Bytes out(kKeySize);
    std::size_t outLen = out.size();
    // OpenSSL itself refuses an all-zero result, so a failing derivation with keys of the right
    // length means a low-order point.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &outLen) != 1 || outLen != kKeySize) {
        wipe(out);
        return Error{"x25519: low-order point"};
    }
    // Checked here as well, without branching on the secret bytes: only the final verdict, which
    // is no secret, decides a branch.
    unsigned acc = 0;
    for (std::uint8_t b : out)
        acc |= b;
    const unsigned allZero = ((acc - 1u) >> 8) & 1u;  // 1 exactly when acc is 0
    if (allZero != 0) return Error{"x25519: low-order point"};
    return out;
}

Result<Bytes> publicKeyOf(const Bytes& priv) {
    if (priv.size() != kKeySize) return Error{"x25519: bad key length"};
    PkeyPtr key = x25519Private(priv);
    if (!key) internalFault("x25519 key");
    Bytes pub(kKeySize);
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kKeySize) {
        internalFault("x25519 public key");
    }
    return pub;
}

Result<Keypair> newKeypair() {
    auto rnd = secureRandom(kKeySize);
    if (!rnd) return rnd.error();
    Keypair kp;
    kp.priv = std::move(*rnd);
    auto pub = publicKeyOf(kp.priv);
    if (!pub) return pub.error();
    kp.pub = std::move(*pub);
    return kp;
}

Bytes aeadSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    checkAeadSizes(key.size(), nonce.size());
    Bytes out(plaintext.size() + kTagSize);
    sealInto(key.data(), nonce.data(), plaintext.data(), plaintext.size(), aad.data(), aad.size(),
             out.data());
    return out;
}

Result<Bytes> aeadOpen(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext,
                       const Bytes& aad) {
    checkAeadSizes(key.size(), nonce.size());
    if (ciphertext.size() < kTagSize) return Error{kAuthFailed};
    Bytes out(ciphertext.size() - kTagSize);
    if (!openInto(key.data(), nonce.data(), ciphertext.data(), ciphertext.size(), aad.data(),
                  aad.size(), out.data())) {
        wipe(out);
        return Error{kAuthFailed};
    }
    return out;
}

SessionKeys sessionKeys(const Bytes& secret) {
    return SessionKeys{hkdf32(secret, kClientToDaemonLabel, {}),
                       hkdf32(secret, kDaemonToClientLabel, {})};
}

session::session(Bytes sendKey, Bytes recvKey)
    : sendKey_(std::move(sendKey)), recvKey_(std::move(recvKey)) {
    checkAeadSizes(sendKey_.size(), kNonceSize);
    checkAeadSizes(recvKey_.size(), kNonceSize);
}

session::~session() {
    wipe(sendKey_);
    wipe(recvKey_);
}

Bytes session::sealData(const Bytes& plaintext) {
    std::lock_guard<std::mutex> lock(mu_);
    return sealLocked(plaintext);
}

Bytes session::sealLocked(const Bytes& plaintext) {
    const std::uint64_t c = sendCtr_;
    // The counter moves on before encrypting: a counter value is never used twice.
    ++sendCtr_;
    std::uint8_t nonce[kNonceSize];
    dataNonce(c, nonce);
    Bytes frame(kDataFrameMinSize + plaintext.size());
    frame[0] = kDataFrameTag;
    // The counter bytes in the frame are the last eight bytes of the nonce.
    std::copy(nonce + 4, nonce + kNonceSize, frame.begin() + kDataFrameCounterOffset);
    sealInto(sendKey_.data(), nonce, plaintext.data(), plaintext.size(), nullptr, 0,
             frame.data() + kDataFrameCipherOffset);
    return frame;
}

Result<Bytes> session::openData(const Bytes& frame) {
    if (frame.size() < kDataFrameMinSize || frame[0] != kDataFrameTag) {
        return Error{"malformed data frame"};
    }
    const std::uint64_t c =
        getBigEndian(frame.data() + kDataFrameCounterOffset, kDataFrameCounterSize);
    std::lock_guard<std::mutex> lock(recvMu_);
    if (recvExhausted_ || c < recvCtr_) return Error{"replayed counter"};
    std::uint8_t nonce[kNonceSize] = {};
    std::copy(frame.begin() + kDataFrameCounterOffset,
              frame.begin() + kDataFrameCounterOffset + kDataFrameCounterSize, nonce + 4);
    Bytes plaintext(frame.size() - kDataFrameMinSize);
    if (!openInto(recvKey_.data(), nonce, frame.data() + kDataFrameCipherOffset,
                  frame.size() - kDataFrameCipherOffset, nullptr, 0, plaintext.data())) {
        wipe(plaintext);
        return Error{kAuthFailed};
    }
    if (c == UINT64_MAX) {
        recvExhausted_ = true;
    } else {
        recvCtr_ = c + 1;
    }
    return plaintext;
}

std::uint64_t session::sendCounter() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sendCtr_;
}

std::uint64_t session::recvCounter() const {
    std::lock_guard<std::mutex> lock(recvMu_);
    return recvCtr_;
}

}  // namespace ostrel
