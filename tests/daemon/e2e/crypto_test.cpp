// Known-answer vectors of the primitives and their failure cases.
#include "daemon/e2e/crypto.h"

#include <gtest/gtest.h>

#include "daemon/platform/base/encoding.h"
#include "tests/daemon/e2e/phone_mirror.h"

namespace ostrel {
namespace {

using test::hexBytes;

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        // Section 5.2; the second u-coordinate has its top bit set, which must be ignored.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto r = ecdh(hexBytes(c.scalar), hexBytes(c.u));
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(hexLower(*r), c.out);
    }
}

TEST(X25519, Rfc7748IteratedVectors) {
    Bytes k = hexBytes("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        auto r = ecdh(k, u);
        ASSERT_TRUE(r) << r.message();
        u = k;
        k = *r;
        if (i == 1) {
            EXPECT_EQ(hexLower(k),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hexLower(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
    Bytes alicePriv = hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bobPriv = hexBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alicePub = publicKeyOf(alicePriv);
    auto bobPub = publicKeyOf(bobPriv);
    ASSERT_TRUE(alicePub && bobPub);
    EXPECT_EQ(hexLower(*alicePub),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexLower(*bobPub),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    auto ab = ecdh(alicePriv, *bobPub);
    auto ba = ecdh(bobPriv, *alicePub);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hexLower(*ab), shared);
    EXPECT_EQ(hexLower(*ba), shared);
}

TEST(X25519, RejectsBadLengthsAndLowOrderPoints) {
    Bytes priv = hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes pub = hexBytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    struct Case {
        const char* name;
        Bytes priv, pub;
        const char* error;
    } cases[] = {
        {"short private key", Bytes(31, 1), pub, "x25519: bad key length"},
        {"long private key", Bytes(33, 1), pub, "x25519: bad key length"},
        {"empty public key", priv, Bytes(), "x25519: bad key length"},
        {"long public key", priv, Bytes(33, 9), "x25519: bad key length"},
        {"zero point", priv, Bytes(32, 0), "x25519: low-order point"},
        {"u = 1", priv,
         hexBytes("01000000000000000000000000000000"
                  "00000000000000000000000000000000"),
         "x25519: low-order point"},
        {"point of order 8", priv,
         hexBytes("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
         "x25519: low-order point"},
        {"p - 1", priv,
         hexBytes("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         "x25519: low-order point"},
    };
    for (const auto& c : cases) {
        auto r = ecdh(c.priv, c.pub);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), c.error) << c.name;
    }
}

TEST(X25519, NewKeypairsAgree) {
    auto a = newKeypair();
    auto b = newKeypair();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->priv.size(), 32u);
    EXPECT_NE(a->priv, b->priv);
    EXPECT_EQ(*publicKeyOf(a->priv), a->pub);
    EXPECT_EQ(*ecdh(a->priv, b->pub), *ecdh(b->priv, a->pub));
}

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
    Bytes key = hexBytes("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Bytes nonce = hexBytes("070000004041424344454647");
    Bytes aad = hexBytes("50515253c0c1c2c3c4c5c6c7");
    Bytes plaintext = toBytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    Bytes sealed = aeadSeal(key, nonce, plaintext, aad);
    EXPECT_EQ(hexLower(sealed), expected);
    auto opened = aeadOpen(key, nonce, sealed, aad);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(*opened, plaintext);
}

TEST(ChaCha20Poly1305, OpenFailsWithTheCiphersError) {
    Bytes key(32, 7), nonce(12, 1), aad = toBytes("daemon key");
    Bytes sealed = aeadSeal(key, nonce, toBytes("phone key"), aad);
    auto flipped = [&](std::size_t i) {
        Bytes b = sealed;
        b[i] ^= 0x01;
        return b;
    };
    struct Case {
        const char* name;
        Bytes key, nonce, ct, aad;
    } cases[] = {
        {"damaged ciphertext", key, nonce, flipped(0), aad},
        {"damaged tag", key, nonce, flipped(sealed.size() - 1), aad},
        {"wrong associated data", key, nonce, sealed, toBytes("other key")},
        {"missing associated data", key, nonce, sealed, Bytes()},
        {"wrong key", Bytes(32, 8), nonce, sealed, aad},
        {"wrong nonce", key, Bytes(12, 2), sealed, aad},
        {"empty input", key, nonce, Bytes(), aad},
        {"shorter than a tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad},
    };
    for (const auto& c : cases) {
        auto r = aeadOpen(c.key, c.nonce, c.ct, c.aad);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), "chacha20poly1305: message authentication failed") << c.name;
    }
    // An empty plaintext is just a tag.
    Bytes tagOnly = aeadSeal(key, nonce, {}, {});
    EXPECT_EQ(tagOnly.size(), 16u);
    auto empty = aeadOpen(key, nonce, tagOnly, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ChaCha20Poly1305, WrongKeyOrNonceSizeIsAnInternalFault) {
    EXPECT_THROW(aeadSeal(Bytes(31), Bytes(12), {}, {}), std::invalid_argument);
    EXPECT_THROW(aeadOpen(Bytes(32), Bytes(8), Bytes(16), {}), std::invalid_argument);
}

TEST(Hkdf, Rfc5869Vectors) {
    // Test case 1: salt and info given.
    Bytes ikm(22, 0x0b);
    Bytes salt = hexBytes("000102030405060708090a0b0c");
    Bytes info = hexBytes("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(hexLower(hkdf32(ikm, toString(salt), info)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // Test case 3: empty salt (the default of zeros) and empty info.
    EXPECT_EQ(hexLower(hkdf32(ikm, "", {})),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
    EXPECT_EQ(hkdf32(ikm, "", {}), hkdf32(ikm, std::string(32, '\0'), {}));
}

TEST(Hkdf, LabelIsTheSaltAndContextTheInfo) {
    Bytes secret(32, 0x42);
    Bytes withLabelAsSalt = hkdf32(secret, "ostrel-c2d", {});
    Bytes withLabelAsInfo = hkdf32(secret, "", toBytes("ostrel-c2d"));
    EXPECT_NE(withLabelAsSalt, withLabelAsInfo);
    // Salt = label: PRK = HMAC(label, secret); output = HMAC(PRK, 0x01).
    Bytes prk = hmacSha256(toBytes("ostrel-c2d"), secret);
    EXPECT_EQ(withLabelAsSalt, hmacSha256(prk, Bytes{0x01}));
}

TEST(Hmac, Rfc4231Case2AndSha256) {
    EXPECT_EQ(hexLower(hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hexLower(sha256(toBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SessionKeysTest, DirectionsDifferAndMirror) {
    Bytes secret(32, 0x33);
    SessionKeys k = sessionKeys(secret);
    EXPECT_NE(k.c2d, k.d2c);
    EXPECT_EQ(k.c2d, hkdf32(secret, "ostrel-c2d", {}));
    EXPECT_EQ(k.d2c, hkdf32(secret, "ostrel-d2c", {}));
    // The daemon seals with d2c and opens with c2d; the phone the other way round.
    session daemon(k.d2c, k.c2d);
    session phone(k.c2d, k.d2c);
    auto a = phone.openData(daemon.sealData(toBytes("to phone")));
    auto b = daemon.openData(phone.sealData(toBytes("to daemon")));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(toString(*a), "to phone");
    EXPECT_EQ(toString(*b), "to daemon");
    // A frame never opens under its own sender's receive key.
    session daemon2(k.d2c, k.c2d);
    EXPECT_FALSE(daemon2.openData(daemon.sealData(toBytes("x"))));
}

TEST(Wipe, ZeroesBytesAndSecretAssignments) {
    Bytes b = toBytes("secret");
    wipe(b);
    EXPECT_EQ(b, Bytes(6, 0));
    std::string s = "secret";
    wipe(s);
    EXPECT_EQ(s, std::string(6, '\0'));

    SecretBytes a(Bytes(32, 0xAA));
    SecretBytes c(Bytes(32, 0xCC));
    a = c;
    EXPECT_EQ(a.bytes(), Bytes(32, 0xCC));
    SecretBytes d;
    d = std::move(a);
    EXPECT_EQ(d.bytes(), Bytes(32, 0xCC));
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret holds nothing
}

}  // namespace
}  // namespace ostrel
