#include "relay/push/web_push_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <initializer_list>

#include "daemon/platform/base/random.h"

namespace ostrel::relay {

namespace {

constexpr char kCurve[] = "prime256v1";

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(BIO* b) const { BIO_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

Error sslError(const std::string& what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return Error{what};
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return Error{what + ": " + buf};
}

// P-256's parameters alone, made once: new keys and public keys are made from them, which spares
// building the curve's group from its name for each one (as much as a key generation costs).
// Only read after it is made, so the workers share it.
EVP_PKEY* p256Parameters() {
    static EVP_PKEY* const params = [] {
        EVP_PKEY* p = nullptr;
        Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_group_name(ctx.get(), kCurve) <= 0 ||
            EVP_PKEY_paramgen(ctx.get(), &p) <= 0) {
            ERR_clear_error();
            return static_cast<EVP_PKEY*>(nullptr);
        }
        return p;
    }();
    return params;
}

Result<PKey> fromData(const Bytes* priv, const Bytes& pub) {
    Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return sslError("P-256 key");
    BIGNUM* d = nullptr;
    if (priv != nullptr) {
        d = BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr);
        if (d == nullptr) return sslError("P-256 key");
    }
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                               pub.size()) &&
              (d == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d));
    Owned<OSSL_PARAM> params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
    BN_clear_free(d);
    if (!params) return sslError("P-256 key");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0) {
        return sslError("P-256 key");
    }
    PKey out(key);
    // fromdata does not check that the point lies on the curve.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) {
        return sslError("P-256 key: not a point on the curve");
    }
    return out;
}

// What every message's encryption uses, made once and only read afterwards, so that the workers
// share it: P-256's group (with OpenSSL's table of multiples of its generator), HMAC-SHA256 with
// its digest chosen, and AES-128-GCM. Fetching them from the provider and wrapping every key in a
// key object for each message cost a third of the encryption, much of it under the provider's
// locks.
struct MessageCrypto {
    EC_GROUP* group = nullptr;
    EVP_MAC_CTX* hmacSha256 = nullptr;  // without a key: each message works on a copy of it
    EVP_CIPHER* aes128gcm = nullptr;
};

const MessageCrypto* messageCrypto() {
    static const MessageCrypto* const made = []() -> const MessageCrypto* {
        auto* m = new MessageCrypto;
        m->group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m->hmacSha256 = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
        EVP_MAC_free(hmac);  // the context holds its own reference
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        m->aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        if (m->group == nullptr || m->hmacSha256 == nullptr ||
            EVP_MAC_CTX_set_params(m->hmacSha256, params) <= 0 || m->aes128gcm == nullptr) {
            ERR_clear_error();
            EC_GROUP_free(m->group);
            EVP_MAC_CTX_free(m->hmacSha256);
            EVP_CIPHER_free(m->aes128gcm);
            delete m;
            return nullptr;
        }
        return m;
    }();
    return made;
}

constexpr std::size_t kSha256Size = 32;

struct Part {
    const std::uint8_t* data;
    std::size_t size;
};

// HMAC-SHA256 under `key` of the concatenated `parts`, on the message's own MAC context.
bool hmacSha256(EVP_MAC_CTX* mac, const std::uint8_t* key, std::size_t keyLen,
                std::initializer_list<Part> parts, std::uint8_t out[kSha256Size]) {
    if (EVP_MAC_init(mac, key, keyLen, nullptr) <= 0) return false;
    for (const Part& p : parts) {
        if (p.size > 0 && EVP_MAC_update(mac, p.data, p.size) <= 0) return false;
    }
    std::size_t len = 0;
    return EVP_MAC_final(mac, out, &len, kSha256Size) > 0 && len == kSha256Size;
}

// HKDF-SHA256 (RFC 5869) in its two steps. Every output here is at most one hash long, so the
// expansion is its first block alone: T(1) = HMAC(PRK, info || 0x01), cut to `len` bytes.
constexpr std::uint8_t kFirstBlock = 0x01;

bool hkdfExtract(EVP_MAC_CTX* mac, const Bytes& salt, const std::uint8_t* ikm, std::size_t ikmLen,
                 std::uint8_t prk[kSha256Size]) {
    return hmacSha256(mac, salt.data(), salt.size(), {{ikm, ikmLen}}, prk);
}

bool hkdfExpandOne(EVP_MAC_CTX* mac, const std::uint8_t prk[kSha256Size], Part info1, Part info2,
                   Part info3, std::uint8_t* out, std::size_t len) {
    std::uint8_t block[kSha256Size];
    const bool ok =
        hmacSha256(mac, prk, kSha256Size, {info1, info2, info3, {&kFirstBlock, 1}}, block);
    if (ok) std::memcpy(out, block, len);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

// A label's bytes with their terminating zero, as the key derivation's info strings take them.
template <std::size_t N>
Part labelPart(const char (&text)[N]) {
    return {reinterpret_cast<const std::uint8_t*>(text), N};
}

// The message for the subscription key `uaPublic` from the ephemeral scalar `d`, whose public
// point is `asPublic`.
Result<Bytes> encryptWith(const MessageCrypto& mc, const Bytes& uaPublic, const Bytes& auth,
                          const Bytes& plaintext, const Bytes& salt, const BIGNUM* d,
                          const std::uint8_t asPublic[kP256PublicSize], BN_CTX* bn) {
    if (auth.size() != kWebPushAuthSize) return Error{"web push: auth secret is not 16 bytes"};
    if (plaintext.size() > kWebPushMaxPlaintext) return Error{"web push: message too large"};
    // The subscription's point; decoding it checks that it lies on the curve.
    if (uaPublic.size() != kP256PublicSize || uaPublic[0] != 0x04) {
        return Error{"web push: subscription key: P-256 public key: not an uncompressed point"};
    }
    Owned<EC_POINT> peer(EC_POINT_new(mc.group));
    if (!peer ||
        EC_POINT_oct2point(mc.group, peer.get(), uaPublic.data(), uaPublic.size(), bn) != 1 ||
        EC_POINT_is_on_curve(mc.group, peer.get(), bn) != 1) {
        return Error{"web push: subscription key: " + sslError("P-256 key").message};
    }

    // The shared secret: the x coordinate of d times the subscription's point, as ECDH makes it
    // (P-256's cofactor is 1).
    std::uint8_t shared[kP256PublicSize];
    Owned<EC_POINT> product(EC_POINT_new(mc.group));
    if (!product || EC_POINT_mul(mc.group, product.get(), nullptr, peer.get(), d, bn) != 1 ||
        EC_POINT_point2oct(mc.group, product.get(), POINT_CONVERSION_UNCOMPRESSED, shared,
                           sizeof shared, bn) != sizeof shared) {
        OPENSSL_cleanse(shared, sizeof shared);
        return sslError("web push: ECDH");
    }
    const std::uint8_t* secret = shared + 1;
    constexpr std::size_t kSecretSize = 32;

    Owned<EVP_MAC_CTX> mac(EVP_MAC_CTX_dup(mc.hmacSha256));
    if (!mac) {
        OPENSSL_cleanse(shared, sizeof shared);
        return sslError("HKDF");
    }
    // IKM from the secret under the auth secret, bound to both public keys; then the content
    // key and nonce from it under the salt. The content key and the nonce share one
    // pseudorandom key: it is extracted once.
    std::uint8_t prk[kSha256Size], ikm[kSha256Size], cek[16], nonce[12];
    bool ok = hkdfExtract(mac.get(), auth, secret, kSecretSize, prk) &&
              hkdfExpandOne(mac.get(), prk, labelPart("WebPush: info"),
                            {uaPublic.data(), uaPublic.size()}, {asPublic, kP256PublicSize}, ikm,
                            sizeof ikm) &&
              hkdfExtract(mac.get(), salt, ikm, sizeof ikm, prk) &&
              hkdfExpandOne(mac.get(), prk, labelPart("Content-Encoding: aes128gcm"), {}, {}, cek,
                            sizeof cek) &&
              hkdfExpandOne(mac.get(), prk, labelPart("Content-Encoding: nonce"), {}, {}, nonce,
                            sizeof nonce);
    OPENSSL_cleanse(shared, sizeof shared);
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(ikm, sizeof ikm);
    if (!ok) {
        OPENSSL_cleanse(cek, sizeof cek);
        return sslError("HKDF");
    }

    Bytes out;
    out.reserve(kWebPushHeaderSize + plaintext.size() + 1 + 16);
    out.assign(salt.begin(), salt.end());
    putBigEndian(out, kWebPushRecordSize, 4);
    out.push_back(static_cast<std::uint8_t>(kP256PublicSize));
    out.insert(out.end(), asPublic, asPublic + kP256PublicSize);

    // The last (and only) record ends its content with the delimiter 0x02, without padding.
    static const std::uint8_t kDelimiter = 0x02;
    Owned<EVP_CIPHER_CTX> aead(EVP_CIPHER_CTX_new());
    const std::size_t head = out.size();
    const std::size_t recordSize = plaintext.size() + 1;
    out.resize(head + recordSize + 16);
    int len = 0, last = 0, fin = 0;
    ok = aead && EVP_EncryptInit_ex2(aead.get(), mc.aes128gcm, cek, nonce, nullptr) > 0 &&
         EVP_EncryptUpdate(aead.get(), out.data() + head, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) > 0 &&
         EVP_EncryptUpdate(aead.get(), out.data() + head + len, &last, &kDelimiter, 1) > 0 &&
         EVP_EncryptFinal_ex(aead.get(), out.data() + head + len + last, &fin) > 0 &&
         EVP_CIPHER_CTX_ctrl(aead.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + head + recordSize) >
             0;
    OPENSSL_cleanse(cek, sizeof cek);
    OPENSSL_cleanse(nonce, sizeof nonce);
    if (!ok) return sslError("web push: AES-128-GCM");
    return out;
}

}  // namespace

Result<PKey> p256Generate() {
    EVP_PKEY* params = p256Parameters();
    if (params == nullptr) return sslError("P-256 key generation");
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        return sslError("P-256 key generation");
    }
    return PKey(key);
}

Result<PKey> p256FromKeyPair(const Bytes& priv, const Bytes& pub) {
    if (priv.size() != kP256PrivateSize || pub.size() != kP256PublicSize) {
        return Error{"P-256 key: wrong size"};
    }
    return fromData(&priv, pub);
}

Result<PKey> p256FromPublic(const Bytes& pub) {
    if (pub.size() != kP256PublicSize || pub[0] != 0x04) {
        return Error{"P-256 public key: not an uncompressed point"};
    }
    EVP_PKEY* params = p256Parameters();
    PKey key(EVP_PKEY_new());
    if (params == nullptr || !key || EVP_PKEY_copy_parameters(key.get(), params) <= 0 ||
        EVP_PKEY_set1_encoded_public_key(key.get(), pub.data(), pub.size()) <= 0) {
        return sslError("P-256 key");
    }
    // P-256's group has prime order, so a point on the curve (and not at infinity) has that
    // order: the quick check is the whole check, and the full one would only add a scalar
    // multiplication that cannot fail.
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) <= 0) {
        return sslError("P-256 key: not a point on the curve");
    }
    return key;
}

Result<Bytes> p256PublicBytes(EVP_PKEY* key) {
    Bytes out(kP256PublicSize);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                        out.size(), &len) <= 0 ||
        len != kP256PublicSize) {
        return sslError("P-256 public key");
    }
    return out;
}

Result<std::string> p256PrivatePem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        return sslError("writing the private key");
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(n));
    OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    return pem;
}

Result<PKey> p256FromPrivatePem(std::string_view pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return sslError("reading the private key");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return sslError("not a PEM private key");
    char group[64] = {};
    std::size_t glen = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) <= 0 ||
        std::strcmp(group, kCurve) != 0) {
        ERR_clear_error();
        return Error{"not a P-256 private key"};
    }
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) <= 0) {
        return sslError("P-256 private key does not match its public key");
    }
    return key;
}

Result<Bytes> encryptWebPush(const Bytes& uaPublic, const Bytes& auth, const Bytes& plaintext,
                             const Bytes& salt, EVP_PKEY* ephemeral) {
    if (salt.size() != kWebPushSaltSize) return Error{"web push: salt is not 16 bytes"};
    const MessageCrypto* mc = messageCrypto();
    if (mc == nullptr) return Error{"web push: OpenSSL lacks P-256, HMAC-SHA256 or AES-128-GCM"};
    char group[64] = {};
    std::size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(ephemeral, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) <= 0 ||
        std::strcmp(group, kCurve) != 0) {
        ERR_clear_error();
        return Error{"web push: the ephemeral key is not a P-256 key"};
    }
    auto asPublic = p256PublicBytes(ephemeral);
    if (!asPublic) return asPublic.error();
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(ephemeral, OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) {
        return sslError("web push: the ephemeral private key");
    }
    Owned<BIGNUM> d(raw);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    Owned<BN_CTX> bn(BN_CTX_new());
    if (!bn) return sslError("web push");
    return encryptWith(*mc, uaPublic, auth, plaintext, salt, d.get(), asPublic->data(), bn.get());
}

Result<Bytes> encryptWebPush(const Bytes& uaPublic, const Bytes& auth, const Bytes& plaintext) {
    const MessageCrypto* mc = messageCrypto();
    if (mc == nullptr) return Error{"web push: OpenSSL lacks P-256, HMAC-SHA256 or AES-128-GCM"};
    auto salt = secureRandom(kWebPushSaltSize);
    if (!salt) return salt.error();
    Owned<BN_CTX> bn(BN_CTX_new());
    if (!bn) return sslError("web push");
    // A fresh ephemeral key pair, made as OpenSSL's own key generation makes it (a random
    // scalar in [1, n) and its multiple of the generator) without the key objects around it,
    // which cost as much again as the multiplication.
    Owned<BIGNUM> d(BN_new());
    if (!d) return sslError("P-256 key generation");
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    const BIGNUM* order = EC_GROUP_get0_order(mc->group);
    do {
        if (BN_priv_rand_range_ex(d.get(), order, 0, bn.get()) != 1) {
            return sslError("P-256 key generation");
        }
    } while (BN_is_zero(d.get()));
    Owned<EC_POINT> point(EC_POINT_new(mc->group));
    std::uint8_t asPublic[kP256PublicSize];
    if (!point || EC_POINT_mul(mc->group, point.get(), d.get(), nullptr, nullptr, bn.get()) != 1 ||
        EC_POINT_point2oct(mc->group, point.get(), POINT_CONVERSION_UNCOMPRESSED, asPublic,
                           sizeof asPublic, bn.get()) != sizeof asPublic) {
        return sslError("P-256 key generation");
    }
    return encryptWith(*mc, uaPublic, auth, plaintext, *salt, d.get(), asPublic, bn.get());
}

}  // namespace ostrel::relay
