// Data frames: layout, counters and replay protection, and sealing from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "tests/daemon/e2e/phone_mirror.h"

namespace ostrel {
namespace {

using test::dataFrame;
using test::frameNonce;

// A daemon session and the keys the phone would hold.
struct Pair {
    SessionKeys keys = sessionKeys(Bytes(32, 0x5a));
    session daemon{keys.d2c, keys.c2d};
    // A frame as the phone would send it, with any counter.
    Bytes fromPhone(std::uint64_t c, const std::string& text) const {
        return dataFrame(keys.c2d, c, toBytes(text));
    }
};

TEST(DataFrame, FirstFrameLayout) {
    Pair p;
    Bytes plaintext = toBytes("\x01{\"type\":\"list\"}");
    Bytes frame = p.daemon.sealData(plaintext);
    ASSERT_EQ(frame.size(), 25 + plaintext.size());
    EXPECT_EQ(frame[0], 0x10);
    EXPECT_EQ(hexLower(Bytes(frame.begin() + 1, frame.begin() + 9)), "0000000000000000");
    // Sealed under the all-zero nonce with no associated data.
    auto opened = aeadOpen(p.keys.d2c, Bytes(12, 0), Bytes(frame.begin() + 9, frame.end()), {});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
    EXPECT_EQ(p.daemon.sendCounter(), 1u);

    Bytes second = p.daemon.sealData(plaintext);
    EXPECT_EQ(hexLower(Bytes(second.begin() + 1, second.begin() + 9)), "0000000000000001");
    EXPECT_TRUE(aeadOpen(p.keys.d2c, frameNonce(1), Bytes(second.begin() + 9, second.end()), {}));
}

TEST(DataFrame, MalformedFramesLeaveTheCounter) {
    Pair p;
    Bytes good25 = p.fromPhone(0, "");
    ASSERT_EQ(good25.size(), 25u);
    Bytes wrongTag = p.fromPhone(0, "hello");
    wrongTag[0] = 0x11;
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"tag only", {0x10}},
        {"24 bytes", Bytes(good25.begin(), good25.end() - 1)},
        {"first byte 0x00",
         [&] {
             Bytes b = good25;
             b[0] = 0x00;
             return b;
         }()},
        {"first byte 0x11 on a longer frame", wrongTag},
        {"first byte 0x03, 93 bytes", Bytes(93, 0x03)},
    };
    for (const auto& c : cases) {
        auto r = p.daemon.openData(c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), "malformed data frame") << c.name;
        EXPECT_EQ(p.daemon.recvCounter(), 0u) << c.name;
    }
    auto empty = p.daemon.openData(good25);
    ASSERT_TRUE(empty) << empty.message();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(p.daemon.recvCounter(), 1u);
}

TEST(DataFrame, CountersMustIncrease) {
    struct Case {
        const char* name;
        std::uint64_t next;
        bool accepted;
    } cases[] = {
        {"same counter", 5, false}, {"lower counter", 3, false}, {"zero", 0, false},
        {"next counter", 6, true},  {"a gap", 1000, true},
    };
    for (const auto& c : cases) {
        Pair p;
        ASSERT_TRUE(p.daemon.openData(p.fromPhone(5, "five")));
        EXPECT_EQ(p.daemon.recvCounter(), 6u);
        auto r = p.daemon.openData(p.fromPhone(c.next, "next"));
        EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(toString(*r), "next") << c.name;
            EXPECT_EQ(p.daemon.recvCounter(), c.next + 1) << c.name;
        } else {
            EXPECT_EQ(r.message(), "replayed counter") << c.name;
            EXPECT_EQ(p.daemon.recvCounter(), 6u) << c.name;
        }
    }
}

TEST(DataFrame, FirstFrameMayCarryAnyCounter) {
    Pair p;
    auto r = p.daemon.openData(p.fromPhone(7, "seven"));
    ASSERT_TRUE(r);
    EXPECT_EQ(p.daemon.recvCounter(), 8u);
}

TEST(DataFrame, DamagedFrameLeavesTheCounter) {
    Pair p;
    ASSERT_TRUE(p.daemon.openData(p.fromPhone(2, "two")));
    Bytes intact = p.fromPhone(3, "three");
    for (std::size_t at : {std::size_t{9}, intact.size() - 1}) {
        Bytes damaged = intact;
        damaged[at] ^= 0x80;
        auto r = p.daemon.openData(damaged);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.message(), "chacha20poly1305: message authentication failed");
        EXPECT_EQ(p.daemon.recvCounter(), 3u);
    }
    // A frame whose counter bytes were changed no longer matches its nonce.
    Bytes moved = intact;
    moved[8] = 4;
    EXPECT_FALSE(p.daemon.openData(moved));
    auto r = p.daemon.openData(intact);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(toString(*r), "three");
}

TEST(DataFrame, LargestCounterEndsTheSequence) {
    // Nothing is greater than the largest counter, so after it every frame is a replay; the
    // counter must not wrap around to zero and let old frames in again.
    Pair p;
    Bytes early = p.fromPhone(0, "early");
    ASSERT_TRUE(p.daemon.openData(p.fromPhone(UINT64_MAX, "last")));
    auto r = p.daemon.openData(early);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "replayed counter");
    EXPECT_FALSE(p.daemon.openData(p.fromPhone(UINT64_MAX, "again")));
}

TEST(DataFrame, TwoThreadsSealInCounterOrder) {
    Pair p;
    session phone(p.keys.c2d, p.keys.d2c);
    constexpr int kPerThread = 2000;
    std::vector<Bytes> wire;  // written only inside the session's critical section
    auto pump = [&](char who) {
        for (int i = 0; i < kPerThread; ++i) {
            std::string text = who + std::to_string(i);
            p.daemon.sealAndDeliver(toBytes(text),
                                    [&](Bytes frame) { wire.push_back(std::move(frame)); });
        }
    };
    std::thread a(pump, 'a'), b(pump, 'b');
    a.join();
    b.join();

    ASSERT_EQ(wire.size(), 2u * kPerThread);
    int nextA = 0, nextB = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        EXPECT_EQ(getBigEndian(wire[i].data() + 1, 8), i) << "frame " << i << " out of order";
        // The phone applies the strictly-increasing rule to the frames as they arrived.
        auto r = phone.openData(wire[i]);
        ASSERT_TRUE(r) << "frame " << i << ": " << r.message();
        std::string text = toString(*r);
        int& next = text[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(text.substr(1), std::to_string(next++));
    }
    EXPECT_EQ(nextA, kPerThread);
    EXPECT_EQ(nextB, kPerThread);
}

TEST(DataFrame, ConcurrentSealDataNeverReusesACounter) {
    Pair p;
    constexpr int kPerThread = 2000;
    std::vector<std::uint64_t> seen[2];
    auto pump = [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            Bytes frame = p.daemon.sealData(toBytes("x"));
            seen[t].push_back(getBigEndian(frame.data() + 1, 8));
        }
    };
    std::thread a(pump, 0), b(pump, 1);
    a.join();
    b.join();
    std::vector<bool> used(2 * kPerThread, false);
    for (const auto& list : seen) {
        for (std::uint64_t c : list) {
            ASSERT_LT(c, used.size());
            EXPECT_FALSE(used[c]) << "counter " << c << " sealed twice";
            used[c] = true;
        }
    }
    EXPECT_EQ(p.daemon.sendCounter(), 2u * kPerThread);
}

}  // namespace
}  // namespace ostrel
