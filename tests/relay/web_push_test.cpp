// Web Push from the relay, its parts alone: the message encryption against the worked example of
// its RFC, the VAPID token checked with OpenSSL, the key file kept and never replaced, the
// subscription tokens, the push services an endpoint may name and the addresses a delivery may
// connect to, and the list of gone subscriptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "relay/push/gone_subscriptions.h"
#include "relay/push/vapid.h"
#include "relay/push/web_push_crypto.h"
#include "relay/push/web_push_sender.h"
#include "tests/support/test_env.h"

namespace ostrel::relay {
namespace {

using namespace std::string_literals;

Bytes b64(std::string_view s) {
    auto b = unbase64url(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

TEST(WebPushCrypto, EncryptsTheWorkedExampleOfItsRfcByteForByte) {
    const Bytes uaPublic = b64(
        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    const Bytes auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
    const Bytes salt = b64("DGv6ra1nlYgDCS1FRnbzlw");
    const Bytes asPublic = b64(
        "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    const Bytes asPrivate = b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
    auto eph = p256FromKeyPair(asPrivate, asPublic);
    ASSERT_TRUE(eph) << eph.message();
    auto body = encryptWebPush(uaPublic, auth, toBytes("When I grow up, I want to be a watermelon"),
                               salt, eph->get());
    ASSERT_TRUE(body) << body.message();
    EXPECT_EQ(body->size(), 144u);
    EXPECT_EQ(
        base64url(*body),
        "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInm"
        "YWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNW"
        "QexSgSxsj_Qulcy4a-fN");

    // Without the injected values every message has its own salt and sender key.
    auto a = encryptWebPush(uaPublic, auth, toBytes("x"));
    auto b = encryptWebPush(uaPublic, auth, toBytes("x"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
    EXPECT_NE(Bytes(a->begin() + 21, a->begin() + 86), Bytes(b->begin() + 21, b->begin() + 86));

    // A subscription key that is not a point on the curve, or a short auth secret, is refused.
    Bytes offCurve = uaPublic;
    offCurve[40] ^= 1;
    EXPECT_FALSE(encryptWebPush(offCurve, auth, toBytes("x")));
    EXPECT_FALSE(encryptWebPush(uaPublic, Bytes(15, 1), toBytes("x")));
}

// The delivery workers encrypt at the same time and share what every message's encryption is
// made with: each message comes out exactly as when it is encrypted alone.
TEST(WebPushCrypto, WorkersEncryptingAtOnceEachGetTheirOwnMessage) {
    auto subscriber = p256Generate();
    auto sender = p256Generate();
    ASSERT_TRUE(subscriber && sender);
    auto uaPublic = p256PublicBytes(subscriber->get());
    ASSERT_TRUE(uaPublic);
    const Bytes auth(kWebPushAuthSize, 0x5a);
    const Bytes salt(kWebPushSaltSize, 0xa5);
    const Bytes plaintext = toBytes("the same message from every worker");
    auto alone = encryptWebPush(*uaPublic, auth, plaintext, salt, sender->get());
    ASSERT_TRUE(alone) << alone.message();

    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A message with a fresh sender key and salt in between.
                auto fresh = encryptWebPush(*uaPublic, auth, toBytes("x"));
                auto body = encryptWebPush(*uaPublic, auth, plaintext, salt, sender->get());
                if (!fresh || !body) {
                    ++failed;
                } else if (*body != *alone || fresh->size() != kWebPushHeaderSize + 1 + 1 + 16) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// The JWT's parts, its signature checked with OpenSSL against the key after turning r || s back
// into DER.
void expectValidJwt(const std::string& jwt, const Bytes& pub, const std::string& aud,
                    std::int64_t expires, const std::string& sub) {
    auto dot1 = jwt.find('.');
    auto dot2 = jwt.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << jwt;
    auto header = jsonParse(toString(b64(jwt.substr(0, dot1))));
    auto claims = jsonParse(toString(b64(jwt.substr(dot1 + 1, dot2 - dot1 - 1))));
    ASSERT_TRUE(header && claims);
    EXPECT_EQ((*header)["typ"], "JWT");
    EXPECT_EQ((*header)["alg"], "ES256");
    EXPECT_EQ((*claims)["aud"], aud);
    EXPECT_EQ((*claims)["exp"], expires);
    EXPECT_EQ((*claims)["sub"], sub);
    const Bytes raw = b64(jwt.substr(dot2 + 1));
    ASSERT_EQ(raw.size(), 64u);
    auto der = ecdsaRawToDer(raw);
    ASSERT_TRUE(der);
    auto key = p256FromPublic(pub);
    ASSERT_TRUE(key);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const std::string input = jwt.substr(0, dot2);
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, der->data(), der->size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(md);
}

TEST(Vapid, SignsAnEs256TokenPerOriginAndKeepsItsKeyFile) {
    test::TestEnv env;
    const std::string path = env.root() + "/vapid-key.pem";
    auto key = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(key) << key.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(key->publicKey().size(), 65u);
    EXPECT_EQ(key->publicKey()[0], 0x04);

    // Many signatures, so that an r or s with leading zero bytes turns up and must be padded.
    for (int i = 0; i < 300; ++i) {
        auto jwt =
            key->jwt("https://fcm.googleapis.com", 1'900'000'000 + i, "mailto:ops@example.org");
        ASSERT_TRUE(jwt);
        expectValidJwt(*jwt, key->publicKey(), "https://fcm.googleapis.com", 1'900'000'000 + i,
                       "mailto:ops@example.org");
        if (HasFailure()) return;
    }

    // The same key on the next start.
    auto again = VapidKey::loadOrCreate(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), key->publicKey());

    // Headers per origin, reused until an hour before their expiry.
    VapidAuth auth(*key, "https://ops.example.org/contact");
    const std::int64_t now = 1'800'000'000;
    auto h1 = auth.header("https://fcm.googleapis.com", now);
    auto h2 = auth.header("https://fcm.googleapis.com", now + 3600);
    auto other = auth.header("https://web.push.apple.com", now);
    auto later = auth.header("https://fcm.googleapis.com", now + 11 * 3600 + 1);
    ASSERT_TRUE(h1 && h2 && other && later);
    EXPECT_EQ(*h1, *h2);
    EXPECT_NE(*h1, *other);
    EXPECT_NE(*h1, *later);
    const std::string prefix = "vapid t=";
    const std::string kPart = ", k=" + key->publicKeyText();
    ASSERT_TRUE(h1->starts_with(prefix) && h1->ends_with(kPart)) << *h1;
    expectValidJwt(h1->substr(prefix.size(), h1->size() - prefix.size() - kPart.size()),
                   key->publicKey(), "https://fcm.googleapis.com", now + 12 * 3600,
                   "https://ops.example.org/contact");
    expectValidJwt(later->substr(prefix.size(), later->size() - prefix.size() - kPart.size()),
                   key->publicKey(), "https://fcm.googleapis.com", now + 23 * 3600 + 1,
                   "https://ops.example.org/contact");
}

TEST(Vapid, NeverReplacesAKeyFileItCannotUse) {
    test::TestEnv env;
    for (const std::string& content :
         {std::string("not a key\n"),
          std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
          std::string()}) {
        const std::string path = env.root() + "/vapid-key.pem";
        test::spit(path, content);
        auto key = VapidKey::loadOrCreate(path);
        ASSERT_FALSE(key) << content;
        EXPECT_NE(key.message().find("corrupt"), std::string::npos) << key.message();
        EXPECT_EQ(test::slurp(path), content);
    }
    // A directory where the file belongs cannot be read: also an error, also left alone.
    const std::string dir = env.root() + "/dir-key";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto key = VapidKey::loadOrCreate(dir);
    ASSERT_FALSE(key);
    EXPECT_NE(key.message().find("cannot be read"), std::string::npos) << key.message();
}

TEST(Vapid, DerSignaturesBecomeFixedWidthPairs) {
    Bytes raw(64, 0);
    raw[31] = 5;  // r = 5, s = 2^255 + 1
    raw[32] = 0x80;
    raw[63] = 1;
    auto der = ecdsaRawToDer(raw);
    ASSERT_TRUE(der);
    auto back = ecdsaDerToRaw(*der);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
    EXPECT_FALSE(ecdsaDerToRaw(Bytes{0x30, 0x02, 0x02, 0x00}));
}

std::string token(const std::string& json) {
    return "webpush:" + base64url(json);
}

TEST(WebPushToken, ParsesSubscriptionsDefensively) {
    const std::string key =
        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
    const std::string auth = "BTBZMqHH6r4Tts7J_aSIgg";
    auto ok = parseWebPushToken(
        token(R"({"endpoint":"https://fcm.googleapis.com/fcm/send/x","p256dh":")" + key +
              R"(","auth":")" + auth + R"("})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->endpoint, "https://fcm.googleapis.com/fcm/send/x");
    EXPECT_EQ(ok->p256dh.size(), 65u);
    EXPECT_EQ(ok->auth.size(), 16u);
    const std::string bad[] = {
        "fcm:abc",
        "webpush:",
        "webpush:!!!",
        token("[]"),
        token(R"({"endpoint":"https://a/","p256dh":")" + key + R"("})"),
        token(R"({"endpoint":"","p256dh":")" + key + R"(","auth":")" + auth + R"("})"),
        token(R"({"endpoint":"https://a/","p256dh":"AAAA","auth":")" + auth + R"("})"),
        token(R"({"endpoint":"https://a/","p256dh":")" + key + R"(","auth":"AAAA"})"),
        token(R"({"endpoint":7,"p256dh":")" + key + R"(","auth":")" + auth + R"("})"),
        token(R"({"endpoint":"https://a/","p256dh":")" + key + R"(","auth":")" + auth + R"(")"),
    };
    for (const auto& t : bad)
        EXPECT_FALSE(parseWebPushToken(t)) << t;
}

TEST(PushAllowList, PostsOnlyToPublicPushServicesAndAllowedHosts) {
    PushAllowList allow;
    ASSERT_TRUE(allow.add("127.0.0.1:8443, push.example.net"));
    ASSERT_TRUE(allow.add("localhost:9"));
    EXPECT_FALSE(allow.add("http://x/"));
    EXPECT_FALSE(allow.add("a/b"));
    struct Case {
        std::string endpoint;
        bool allowed;
    } cases[] = {
        {"https://fcm.googleapis.com/fcm/send/abc", true},
        {"https://FCM.googleapis.com/fcm/send/abc", true},
        {"https://android.googleapis.com/gcm/send/abc", true},
        {"https://updates.push.services.mozilla.com/wpush/v2/abc", true},
        {"https://push.services.mozilla.com/abc", true},
        {"https://web.push.apple.com/abc", true},
        {"https://wns2-par02p.notify.windows.com/w/?token=abc", true},
        {"https://notify.windows.com/abc", false},
        {"https://evilnotify.windows.com/abc", false},
        {"https://fcm.googleapis.com.evil.example/abc", false},
        {"https://fcm.googleapis.com:8443/abc", false},
        {"http://fcm.googleapis.com/abc", false},
        {"https://user@fcm.googleapis.com/abc", false},
        {"https://10.1.2.3/abc", false},
        {"https://169.254.169.254/latest", false},
        {"ftp://fcm.googleapis.com/abc", false},
        {"https://push.example.net/abc", true},
        {"https://push.example.net:444/abc", false},
        {"https://127.0.0.1:8443/abc", true},
        {"http://127.0.0.1:8443/abc", true},
        {"http://127.0.0.1:8444/abc", false},
        {"http://localhost:9/abc", true},
        {"http://push.example.net/abc", false},
        {"not a url", false},
        // Bytes that end the string for libcurl, or that it reads otherwise than this parser.
        {"https://127.0.0.1:18443\0.notify.windows.com:443/x"s, false},
        {"https://127.0.0.1:18443\t.notify.windows.com/x", false},
        {"https://127.0.0.1:18443 .notify.windows.com/x", false},
        {"https://a\xc3\xa9.notify.windows.com/x", false},
        {"https://fcm.googleapis.com/fcm/send/a b", false},
        {"https://fcm.googleapis.com/fcm/send/a\x7f", false},
        {"https://fcm_x.googleapis.com.notify.windows.com/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bool(allow.check(c.endpoint)), c.allowed) << c.endpoint;
    EXPECT_EQ(*allow.check("https://fcm.googleapis.com/fcm/send/secret"), "fcm.googleapis.com");
    EXPECT_EQ(*allow.check("http://127.0.0.1:8443/secret"), "127.0.0.1:8443");

    // libcurl gets the URL made again from the parts that were checked.
    EXPECT_EQ(allow.target("https://FCM.googleapis.com:443/fcm/send/a?b#c")->url,
              "https://fcm.googleapis.com/fcm/send/a?b");
    EXPECT_EQ(allow.target("http://127.0.0.1:8443")->url, "http://127.0.0.1:8443/");
}

sockaddr_storage socketAddress(const std::string& ip, unsigned short port) {
    sockaddr_storage s{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return s;
}

// Where a name leads is known only when libcurl connects: internal addresses are refused there
// unless an entry names that very address (and port).
TEST(PushAllowList, ConnectsOnlyToPublicAddressesAndTheNamedInternalOnes) {
    PushAllowList allow;
    ASSERT_TRUE(
        allow.add("127.0.0.1:8443, [::1]:9443, 10.0.0.7, localhost:7000, push.example.net"));
    struct Case {
        const char* ip;
        unsigned short port;
        bool allowed;
    } cases[] = {
        {"142.250.74.10", 443, true},
        {"2a00:1450:4001::200a", 443, true},
        {"127.0.0.1", 8443, true},
        {"127.0.0.1", 8444, false},
        {"127.0.0.2", 8443, false},
        {"127.0.0.1", 7000, false},
        {"::1", 9443, true},
        {"::1", 8443, false},
        {"::ffff:127.0.0.1", 8443, true},
        {"::ffff:127.0.0.1", 7000, false},
        {"10.0.0.7", 443, true},
        {"10.0.0.7", 8443, false},
        {"10.0.0.8", 443, false},
        {"172.16.0.1", 443, false},
        {"172.32.0.1", 443, true},
        {"192.168.1.1", 443, false},
        {"100.64.0.1", 443, false},
        {"169.254.169.254", 80, false},
        {"0.0.0.0", 443, false},
        {"::", 443, false},
        {"fe80::1", 443, false},
        {"fd00::1", 443, false},
        {"::ffff:10.1.2.3", 443, false},
        {"::ffff:169.254.169.254", 80, false},
    };
    for (const auto& c : cases) {
        sockaddr_storage a = socketAddress(c.ip, c.port);
        EXPECT_EQ(allow.mayConnect(reinterpret_cast<const sockaddr*>(&a)), c.allowed)
            << c.ip << " port " << c.port;
    }
}

// The list is bounded, the oldest forgotten first; it is written by appending, rewritten only
// once it has grown to twice the bound, and read back from what an earlier relay stored.
TEST(GoneSubscriptions, KeepsTheNewestUpToItsBoundAndAppendsThem) {
    test::TestEnv env;
    const std::string path = env.root() + "/webpush-gone";
    auto hash = [](int i) { return hexLower(sha256(toBytes("endpoint " + std::to_string(i)))); };
    // A file as earlier relays wrote it: every entry, one a line.
    std::string stored;
    for (int i = 0; i < 30; ++i)
        stored += hash(i) + "\n";
    test::spit(path, stored);

    auto gone = GoneSubscriptions::load(path, 20);
    ASSERT_TRUE(gone) << gone.message();
    GoneSubscriptions& g = **gone;
    EXPECT_EQ(g.size(), 20u);
    EXPECT_FALSE(g.contains(hash(9)));
    EXPECT_TRUE(g.contains(hash(10)));
    EXPECT_TRUE(g.contains(hash(29)));

    // Added entries reach the file only at a flush, appended after the stored ones.
    EXPECT_TRUE(g.add(hash(30)));
    EXPECT_FALSE(g.add(hash(30)));
    EXPECT_EQ(test::slurp(path), stored);
    ASSERT_TRUE(g.flush());
    EXPECT_EQ(test::slurp(path), stored + hash(30) + "\n");
    EXPECT_FALSE(g.contains(hash(10)));

    // Past twice the bound the file holds only the kept entries.
    for (int i = 31; i < 45; ++i)
        EXPECT_TRUE(g.add(hash(i)));
    ASSERT_TRUE(g.flush());
    std::string kept;
    for (int i = 25; i < 45; ++i)
        kept += hash(i) + "\n";
    EXPECT_EQ(test::slurp(path), kept);

    auto again = GoneSubscriptions::load(path, 20);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->size(), 20u);
    EXPECT_TRUE((*again)->contains(hash(44)));
    EXPECT_FALSE((*again)->contains(hash(24)));
}

TEST(Vapid, SubjectsAndOrigins) {
    EXPECT_TRUE(validVapidSubject("mailto:ops@example.org"));
    EXPECT_TRUE(validVapidSubject("https://example.org/contact"));
    for (const char* bad : {"", "mailto:", "mailto:ops", "http://example.org", "https://",
                            "ops@example.org", "mailto:a b@example.org"}) {
        EXPECT_FALSE(validVapidSubject(bad)) << bad;
    }
    EXPECT_EQ(urlOrigin("https://fcm.googleapis.com/fcm/send/x?y"), "https://fcm.googleapis.com");
    EXPECT_EQ(urlOrigin("https://fcm.googleapis.com:443/x"), "https://fcm.googleapis.com");
    EXPECT_EQ(urlOrigin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
    EXPECT_FALSE(urlOrigin("ftp://a/"));
    EXPECT_EQ(webPushTopic("room").size(), 32u);
    EXPECT_EQ(webPushTopic("room"), webPushTopic("room"));
    EXPECT_NE(webPushTopic("room"), webPushTopic("other"));
    // A long body is shortened so that the message fits one record.
    std::string body(20000, 'x');
    auto payload = webPushPayload("t", body, "m", "r");
    EXPECT_LE(payload.size() + 17, kWebPushRecordSize);
    EXPECT_TRUE(jsonParse(payload));
}

}  // namespace
}  // namespace ostrel::relay
