// The relay's memory of accepted pushes: a repeat inside the window is caught, the same MAC in
// another room or at another time is not a repeat, and entries older than the window are
// forgotten so that memory stays bounded.
#include "tools/relay/push_replay.h"

#include <gtest/gtest.h>

namespace ostrel::relay {
namespace {

TEST(PushReplayGuard, RefusesRepeatsAndForgetsOldEntries) {
    PushReplayGuard guard(300);
    const Bytes mac(32, 7);
    const std::int64_t now = 1'000'000;
    EXPECT_TRUE(guard.admit("room-a", now, mac, now));
    EXPECT_FALSE(guard.admit("room-a", now, mac, now + 1));
    EXPECT_TRUE(guard.admit("room-b", now, mac, now + 1));
    EXPECT_TRUE(guard.admit("room-a", now + 1, mac, now + 1));
    EXPECT_TRUE(guard.admit("room-a", now, Bytes(32, 8), now + 1));
    // A time stamp ahead of the clock is remembered until it too falls out of the window.
    EXPECT_TRUE(guard.admit("room-a", now + 300, mac, now + 1));
    EXPECT_EQ(guard.size(), 5u);
    EXPECT_FALSE(guard.admit("room-a", now, mac, now + 300));

    // A full window of pushes, one a second, then the clock moves on: only the last window stays.
    for (std::int64_t t = now + 2; t < now + 2000; ++t)
        ASSERT_TRUE(guard.admit("room-c", t, mac, t));
    EXPECT_LE(guard.size(), 302u);
    EXPECT_FALSE(guard.admit("room-c", now + 1999, mac, now + 1999));

    // A failed delivery is forgotten, so that its retry passes.
    guard.forget("room-c", now + 1999, mac);
    EXPECT_TRUE(guard.admit("room-c", now + 1999, mac, now + 1999));
}

}  // namespace
}  // namespace ostrel::relay
