#include "tools/relay/web_push_crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>

#include "daemon/platform/base/random.h"

namespace ostrel::relay {

namespace {

constexpr char kCurve[] = "prime256v1";

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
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

// One step of HKDF-SHA256 (RFC 5869): "EXTRACT_ONLY" makes the pseudorandom key from the salt
// `saltOrInfo` and the input key `key`; "EXPAND_ONLY" makes `len` bytes from the pseudorandom key
// `key` and the info `saltOrInfo`.
Result<Bytes> hkdfStep(const char* mode, const Bytes& key, const Bytes& saltOrInfo,
                       std::size_t len) {
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return sslError("HKDF");
    Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return sslError("HKDF");
    const bool extract = std::strcmp(mode, "EXTRACT_ONLY") == 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(extract ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(saltOrInfo.data()),
                                          saltOrInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(len);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return sslError("HKDF");
    return out;
}

constexpr std::size_t kSha256Size = 32;

Result<Bytes> hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t len) {
    auto prk = hkdfStep("EXTRACT_ONLY", ikm, salt, kSha256Size);
    if (!prk) return prk.error();
    auto out = hkdfStep("EXPAND_ONLY", *prk, info, len);
    OPENSSL_cleanse(prk->data(), prk->size());
    return out;
}

Bytes label(std::string_view text) {
    Bytes b = toBytes(text);
    b.push_back(0);
    return b;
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
    if (auth.size() != kWebPushAuthSize) return Error{"web push: auth secret is not 16 bytes"};
    if (salt.size() != kWebPushSaltSize) return Error{"web push: salt is not 16 bytes"};
    if (plaintext.size() > kWebPushMaxPlaintext) return Error{"web push: message too large"};
    auto peer = p256FromPublic(uaPublic);
    if (!peer) return Error{"web push: subscription key: " + peer.message()};
    auto asPublic = p256PublicBytes(ephemeral);
    if (!asPublic) return asPublic.error();

    // The shared secret of the ephemeral key and the subscription's key, which p256FromPublic
    // has checked already (checking it again here would cost a scalar multiplication).
    Owned<EVP_PKEY_CTX> dh(EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral, nullptr));
    std::size_t secretLen = 0;
    if (!dh || EVP_PKEY_derive_init(dh.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(dh.get(), peer->get(), 0) <= 0 ||
        EVP_PKEY_derive(dh.get(), nullptr, &secretLen) <= 0) {
        return sslError("web push: ECDH");
    }
    Bytes secret(secretLen);
    if (EVP_PKEY_derive(dh.get(), secret.data(), &secretLen) <= 0) {
        return sslError("web push: ECDH");
    }
    secret.resize(secretLen);

    // IKM from the secret under the auth secret, bound to both public keys; then the content
    // key and nonce from it under the salt.
    Bytes keyInfo = label("WebPush: info");
    keyInfo.insert(keyInfo.end(), uaPublic.begin(), uaPublic.end());
    keyInfo.insert(keyInfo.end(), asPublic->begin(), asPublic->end());
    auto ikm = hkdf(auth, secret, keyInfo, 32);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ikm) return ikm.error();
    // The content key and the nonce share one pseudorandom key: it is extracted once.
    auto prk = hkdfStep("EXTRACT_ONLY", *ikm, salt, kSha256Size);
    OPENSSL_cleanse(ikm->data(), ikm->size());
    if (!prk) return prk.error();
    auto cek = hkdfStep("EXPAND_ONLY", *prk, label("Content-Encoding: aes128gcm"), 16);
    auto nonce = hkdfStep("EXPAND_ONLY", *prk, label("Content-Encoding: nonce"), 12);
    OPENSSL_cleanse(prk->data(), prk->size());
    if (!cek) return cek.error();
    if (!nonce) return nonce.error();

    Bytes out = salt;
    putBigEndian(out, kWebPushRecordSize, 4);
    out.push_back(static_cast<std::uint8_t>(kP256PublicSize));
    out.insert(out.end(), asPublic->begin(), asPublic->end());

    // The last (and only) record ends its content with the delimiter 0x02, without padding.
    Bytes record = plaintext;
    record.push_back(0x02);
    Owned<EVP_CIPHER_CTX> aead(EVP_CIPHER_CTX_new());
    const std::size_t head = out.size();
    out.resize(head + record.size() + 16);
    int len = 0, fin = 0;
    bool ok = aead &&
              EVP_EncryptInit_ex2(aead.get(), EVP_aes_128_gcm(), cek->data(), nonce->data(),
                                  nullptr) > 0 &&
              EVP_EncryptUpdate(aead.get(), out.data() + head, &len, record.data(),
                                static_cast<int>(record.size())) > 0 &&
              EVP_EncryptFinal_ex(aead.get(), out.data() + head + len, &fin) > 0 &&
              EVP_CIPHER_CTX_ctrl(aead.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                  out.data() + head + record.size()) > 0;
    OPENSSL_cleanse(cek->data(), cek->size());
    OPENSSL_cleanse(record.data(), record.size());
    if (!ok) return sslError("web push: AES-128-GCM");
    return out;
}

Result<Bytes> encryptWebPush(const Bytes& uaPublic, const Bytes& auth, const Bytes& plaintext) {
    auto salt = secureRandom(kWebPushSaltSize);
    if (!salt) return salt.error();
    auto eph = p256Generate();
    if (!eph) return eph.error();
    return encryptWebPush(uaPublic, auth, plaintext, *salt, eph->get());
}

}  // namespace ostrel::relay
