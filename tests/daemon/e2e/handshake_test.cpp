// The pair exchange and the handshake against the phone's mirror image, and their bad input.
#include "daemon/e2e/handshake.h"

#include <gtest/gtest.h>

#include <random>

#include "daemon/platform/base/encoding.h"
#include "tests/daemon/e2e/phone_mirror.h"

namespace ostrel {
namespace {

using test::PhoneMirror;

struct Daemon {
    Keypair id = *newKeypair();
    std::set<std::string> authorized;
    int asked = 0;

    Result<HandshakeResult> answer(const Bytes& hs1) {
        return daemonHandshake(
            id.priv, id.pub,
            [this](const Bytes& phonePub) {
                ++asked;
                return authorized.count(base64url(phonePub)) != 0;
            },
            hs1);
    }
};

TEST(PairExchange, PhoneAndDaemonAgree) {
    Daemon d;
    PhoneMirror phone;
    Bytes secret(32, 0x11);
    Bytes request = phone.pairRequest(secret, d.id.pub);
    EXPECT_EQ(request.size(), 61u);
    auto phonePub = openPairRequest(secret, d.id.pub, request);
    ASSERT_TRUE(phonePub) << phonePub.message();
    EXPECT_EQ(*phonePub, phone.pub());

    Bytes ack = makePairAck(secret, *phonePub, "box");
    EXPECT_EQ(ack.size(), 34u);  // 1 + 12 + 2 + 3 + 16
    EXPECT_EQ(ack[0], 0x02);
    auto name = phone.openPairAck(secret, ack);
    ASSERT_TRUE(name) << name.message();
    EXPECT_EQ(*name, "box");

    // An empty machine name leaves exactly "ok"; names are UTF-8 bytes.
    auto empty = phone.openPairAck(secret, makePairAck(secret, *phonePub, ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    auto utf8 = phone.openPairAck(secret, makePairAck(secret, *phonePub, "Zoë's Mac"));
    ASSERT_TRUE(utf8);
    EXPECT_EQ(*utf8, "Zoë's Mac");
    // Fresh nonces: two acknowledgements of the same name differ.
    EXPECT_NE(makePairAck(secret, *phonePub, "box"), makePairAck(secret, *phonePub, "box"));
}

TEST(PairExchange, RequestsThatDoNotOpen) {
    Daemon d;
    PhoneMirror phone;
    Bytes secret(32, 0x11);
    Bytes good = phone.pairRequest(secret, d.id.pub);
    Bytes damaged = good;
    damaged[20] ^= 1;
    Bytes longer = good;
    longer.push_back(0);
    Keypair other = *newKeypair();
    struct Case {
        const char* name;
        Bytes msg;
        const char* error;
    } cases[] = {
        {"empty", {}, "malformed pair request"},
        {"60 bytes", Bytes(good.begin(), good.end() - 1), "malformed pair request"},
        {"wrong first byte",
         [&] {
             Bytes b = good;
             b[0] = 0x03;
             return b;
         }(),
         "malformed pair request"},
        {"wrong pairing secret", phone.pairRequest(Bytes(32, 0x12), d.id.pub),
         "pair decrypt failed"},
        {"other daemon key as associated data", phone.pairRequest(secret, other.pub),
         "pair decrypt failed"},
        {"damaged", damaged, "pair decrypt failed"},
        {"trailing byte", longer, "pair decrypt failed"},
    };
    for (const auto& c : cases) {
        auto r = openPairRequest(secret, d.id.pub, c.msg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), c.error) << c.name;
    }
}

TEST(Handshake, BothSidesDeriveTheSameSession) {
    Daemon d;
    PhoneMirror phone;
    d.authorized.insert(base64url(phone.pub()));
    Bytes hs1 = phone.hs1(d.id.pub);
    EXPECT_EQ(hs1.size(), 93u);

    auto r = d.answer(hs1);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->phonePub, phone.pub());
    EXPECT_EQ(r->hs2.size(), 77u);
    EXPECT_EQ(r->hs2[0], 0x04);
    auto phoneSession = phone.finish(r->hs2);
    ASSERT_TRUE(phoneSession) << phoneSession.message();

    session& daemonSide = *r->sess;
    session& phoneSide = **phoneSession;
    EXPECT_EQ(daemonSide.sendCounter(), 0u);
    EXPECT_EQ(daemonSide.recvCounter(), 0u);
    for (int i = 0; i < 3; ++i) {
        std::string up = "\x01{\"type\":\"list\"} #" + std::to_string(i);
        auto atDaemon = daemonSide.openData(phoneSide.sealData(toBytes(up)));
        ASSERT_TRUE(atDaemon) << atDaemon.message();
        EXPECT_EQ(toString(*atDaemon), up);
        std::string down = "\x00terminal bytes #" + std::to_string(i);
        auto atPhone = phoneSide.openData(daemonSide.sealData(toBytes(down)));
        ASSERT_TRUE(atPhone) << atPhone.message();
        EXPECT_EQ(toString(*atPhone), down);
    }
}

TEST(Handshake, EveryAnswerIsFresh) {
    Daemon d;
    PhoneMirror phone;
    d.authorized.insert(base64url(phone.pub()));
    Bytes hs1 = phone.hs1(d.id.pub);
    auto a = d.answer(hs1);
    auto b = d.answer(hs1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hs2.size(), 77u);
    EXPECT_EQ(b->hs2.size(), 77u);
    auto slice = [](const Bytes& m, int off, int len) {
        return Bytes(m.begin() + off, m.begin() + off + len);
    };
    EXPECT_NE(slice(a->hs2, 1, 32), slice(b->hs2, 1, 32));    // ephemeral key
    EXPECT_NE(slice(a->hs2, 33, 12), slice(b->hs2, 33, 12));  // nonce
    EXPECT_NE(slice(a->hs2, 45, 32), slice(b->hs2, 45, 32));  // sealed random
    // Different sessions: a frame of one does not open in the other.
    EXPECT_FALSE(b->sess->openData(phone.finish(a->hs2).value()->sealData(toBytes("x"))));
}

TEST(Handshake, RejectionsInTheOrderOfTheSteps) {
    Daemon d;
    PhoneMirror phone;
    d.authorized.insert(base64url(phone.pub()));
    PhoneMirror stranger;

    Bytes good = phone.hs1(d.id.pub);
    Bytes damaged = good;
    damaged[60] ^= 1;
    Bytes lowOrderEph = good;
    std::fill(lowOrderEph.begin() + 1, lowOrderEph.begin() + 33, 0);
    Keypair otherDaemon = *newKeypair();

    struct Case {
        const char* name;
        Bytes hs1;
        const char* error;
        bool asksAuthorization;
    } cases[] = {
        {"empty", {}, "malformed hs1", false},
        {"92 bytes", Bytes(good.begin(), good.end() - 1), "malformed hs1", false},
        {"wrong first byte",
         [&] {
             Bytes b = good;
             b[0] = 0x01;
             return b;
         }(),
         "malformed hs1", false},
        {"low-order ephemeral key", lowOrderEph, "x25519: low-order point", false},
        {"damaged ciphertext", damaged, "hs1 decrypt failed", false},
        {"sealed for another daemon", phone.hs1(otherDaemon.pub), "hs1 decrypt failed", false},
        {"33-byte phone key", phone.hs1(d.id.pub, Bytes(33, 9)), "hs1 decrypt failed", false},
        {"trailing byte",
         [&] {
             Bytes b = phone.hs1(d.id.pub);
             b.push_back(0);
             return b;
         }(),
         "hs1 decrypt failed", false},
        {"unauthorized phone", stranger.hs1(d.id.pub), "phone not authorized", true},
    };
    for (const auto& c : cases) {
        d.asked = 0;
        auto r = d.answer(c.hs1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), c.error) << c.name;
        EXPECT_EQ(d.asked, c.asksAuthorization ? 1 : 0) << c.name;
    }
}

// Any byte string, whatever its length and first byte, is answered with an error.
TEST(BadInput, ParsersAnswerArbitraryBytesWithErrors) {
    Daemon d;
    d.authorized.insert(base64url(d.id.pub));
    SessionKeys keys = sessionKeys(Bytes(32, 1));
    session s(keys.d2c, keys.c2d);
    std::mt19937 rng(4242);
    for (std::size_t len = 0; len <= 200; ++len) {
        for (std::uint8_t first : {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0xff}) {
            Bytes msg(len);
            for (auto& b : msg)
                b = static_cast<std::uint8_t>(rng());
            if (len > 0) msg[0] = first;

            auto pair = openPairRequest(Bytes(32, 2), d.id.pub, msg);
            ASSERT_FALSE(pair);
            EXPECT_EQ(pair.message(),
                      len < 61 || first != 0x01 ? "malformed pair request" : "pair decrypt failed");

            auto hs = d.answer(msg);
            ASSERT_FALSE(hs);
            if (len < 93 || first != 0x03) {
                EXPECT_EQ(hs.message(), "malformed hs1");
            } else {
                EXPECT_EQ(hs.message(), "hs1 decrypt failed");
            }

            auto data = s.openData(msg);
            ASSERT_FALSE(data);
            if (len < 25 || first != 0x10) {
                EXPECT_EQ(data.message(), "malformed data frame");
            } else {
                EXPECT_EQ(data.message(), "chacha20poly1305: message authentication failed");
            }
        }
    }
    EXPECT_EQ(s.recvCounter(), 0u);
}

}  // namespace
}  // namespace ostrel
