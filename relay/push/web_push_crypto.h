// Message encryption for Web Push: one "aes128gcm" record (RFC 8188) for a browser's push
// subscription (RFC 8291), and the P-256 keys it and the VAPID signature are made with. Every
// primitive is OpenSSL's.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel::relay {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// An uncompressed P-256 point: 0x04, x, y.
constexpr std::size_t kP256PublicSize = 65;
constexpr std::size_t kP256PrivateSize = 32;

Result<PKey> p256Generate();
// The key pair from its private scalar and its uncompressed public point.
Result<PKey> p256FromKeyPair(const Bytes& priv, const Bytes& pub);
// A public key alone, from its uncompressed point; an error for a point not on the curve.
Result<PKey> p256FromPublic(const Bytes& pub);
// The uncompressed public point of a P-256 key.
Result<Bytes> p256PublicBytes(EVP_PKEY* key);
// The private key as PKCS #8 PEM, and back (any other key type or curve is an error).
Result<std::string> p256PrivatePem(EVP_PKEY* key);
Result<PKey> p256FromPrivatePem(std::string_view pem);

// The record size written in the header; the whole message is one record.
constexpr std::uint32_t kWebPushRecordSize = 4096;
// Salt (16), record size (4), key id length (1), the sender's public key (65).
constexpr std::size_t kWebPushHeaderSize = 86;
constexpr std::size_t kWebPushSaltSize = 16;
constexpr std::size_t kWebPushAuthSize = 16;
// The largest plaintext one record holds: the padding delimiter and the 16-byte tag also fit.
constexpr std::size_t kWebPushMaxPlaintext = kWebPushRecordSize - 1 - 16;

// Encrypts `plaintext` for the subscription's public key `uaPublic` (65 bytes) and authentication
// secret `auth` (16 bytes) with the given salt (16 bytes) and ephemeral sender key, which must be
// fresh for every message. The result is the whole request body: header and one record.
Result<Bytes> encryptWebPush(const Bytes& uaPublic, const Bytes& auth, const Bytes& plaintext,
                             const Bytes& salt, EVP_PKEY* ephemeral);
// As above with a fresh random salt and a fresh ephemeral key.
Result<Bytes> encryptWebPush(const Bytes& uaPublic, const Bytes& auth, const Bytes& plaintext);

}  // namespace ostrel::relay
