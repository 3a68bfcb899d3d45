// The cryptographic building blocks of every secured exchange (X25519, HKDF-SHA256,
// ChaCha20-Poly1305, HMAC-SHA256, SHA-256) and the data frames of one phone's session.
// Nothing else in the daemon touches the crypto library directly.
//
// Failures of the input travel as Result and Status values. The one other channel is an exception
// (std::runtime_error, or std::invalid_argument for a key or nonce of the wrong size): it is
// thrown only for a fault of the library itself or of the system's random source (out of memory,
// a missing algorithm), never for anything a peer sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "daemon/protocol/wire.h"

namespace ostrel {

// A byte string that is wiped when it goes away (keys, shared secrets).
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
    SecretBytes(const SecretBytes&) = default;
    // Assignments wipe the bytes they overwrite or release.
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&&) = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();
    const Bytes& bytes() const { return b_; }
    bool empty() const { return b_.empty(); }
    std::size_t size() const { return b_.size(); }

  private:
    Bytes b_;
};

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(Bytes& b);
void wipe(std::string& s);

// HKDF-SHA256: extract with `salt` over `secret`, expand with `info`, 32 bytes. An empty salt is
// the RFC's default. Protocol labels ("ostrel-...") are always the salt.
Bytes hkdf32(const Bytes& secret, std::string_view salt, const Bytes& info);
// X25519; fails when a key is not 32 bytes or the result is all zeros (checked in constant time).
Result<Bytes> ecdh(const Bytes& priv, const Bytes& pub);
struct Keypair {
    Bytes priv;
    Bytes pub;
    ~Keypair() { wipe(priv); }
};
// 32 random bytes as private key and its X25519 public key.
Result<Keypair> newKeypair();
// X25519 of a private key with the base point.
Result<Bytes> publicKeyOf(const Bytes& priv);
// ChaCha20-Poly1305 (RFC 8439); the 16-byte tag is appended.
Bytes aeadSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad);
// Fails with the cipher's authentication error ("chacha20poly1305: message authentication
// failed") when the tag does not verify, which includes input shorter than 16 bytes.
Result<Bytes> aeadOpen(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext,
                       const Bytes& aad);
Bytes hmacSha256(const Bytes& key, const Bytes& data);
Bytes sha256(const Bytes& data);

struct SessionKeys {
    Bytes c2d;  // client to daemon: hkdf32(secret, "ostrel-c2d", "")
    Bytes d2c;  // daemon to client: hkdf32(secret, "ostrel-d2c", "")
    ~SessionKeys() {
        wipe(c2d);
        wipe(d2c);
    }
};
SessionKeys sessionKeys(const Bytes& secret);

// One phone's traffic keys and counters. sealData takes the counter, encrypts and hands the frame
// on as one critical section, so no counter is sealed twice and frames leave in counter order.
class session {
  public:
    session(Bytes sendKey, Bytes recvKey);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The data frame for `plaintext`.
    Bytes sealData(const Bytes& plaintext);
    // Seals and calls `deliver(frame)` while still holding the session's lock, so frames of this
    // session are delivered in counter order even when several threads seal.
    template <class Deliver>
    void sealAndDeliver(const Bytes& plaintext, Deliver&& deliver);

    // The plaintext of a data frame; "malformed data frame", "replayed counter" or the cipher's
    // error. No failure changes the receive counter.
    Result<Bytes> openData(const Bytes& frame);

    std::uint64_t sendCounter() const;
    std::uint64_t recvCounter() const;

  private:
    Bytes sealLocked(const Bytes& plaintext);

    mutable std::mutex mu_;  // the sending side: sendKey_, sendCtr_, and delivery order
    Bytes sendKey_;
    Bytes recvKey_;
    std::uint64_t sendCtr_ = 0;
    std::uint64_t recvCtr_ = 0;
    // The receiving side has a lock of its own, so opening never waits for a frame being sealed
    // and delivered.
    mutable std::mutex recvMu_;
    // Set once the largest counter has been accepted: no greater counter exists, so every later
    // frame is a replay (recvCtr_ cannot represent "one past the largest").
    bool recvExhausted_ = false;
};

template <class Deliver>
void session::sealAndDeliver(const Bytes& plaintext, Deliver&& deliver) {
    std::lock_guard<std::mutex> lock(mu_);
    Bytes frame = sealLocked(plaintext);
    deliver(std::move(frame));
}

}  // namespace ostrel
