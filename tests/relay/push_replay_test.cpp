// The relay's memory of accepted pushes: the same bytes again inside the window are a duplicate
// (or still in flight while the first delivery runs), the same room, time and MAC with other
// bytes are a replay, the same MAC in another room or at another time is new, and entries older
// than the window are forgotten so that memory stays bounded.
#include <gtest/gtest.h>

#include "relay/push/replay.h"

namespace ostrel::relay {
namespace {

TEST(PushReplayGuard, TellsDuplicatesFromReplaysAndForgetsOldEntries) {
    PushReplayGuard guard(300);
    const Bytes mac(32, 7);
    const Bytes body(32, 1), altered(32, 2);
    const std::int64_t now = 1'000'000;
    EXPECT_EQ(guard.admit("room-a", now, mac, body, now), PushAdmission::fresh);
    // Until its delivery is done, the same bytes again are in flight; then a duplicate.
    EXPECT_EQ(guard.admit("room-a", now, mac, body, now), PushAdmission::inFlight);
    guard.delivered("room-a", now, mac);
    EXPECT_EQ(guard.admit("room-a", now, mac, body, now + 1), PushAdmission::duplicate);
    EXPECT_EQ(guard.admit("room-a", now, mac, altered, now + 1), PushAdmission::replay);
    EXPECT_EQ(guard.admit("room-b", now, mac, body, now + 1), PushAdmission::fresh);
    EXPECT_EQ(guard.admit("room-a", now + 1, mac, body, now + 1), PushAdmission::fresh);
    EXPECT_EQ(guard.admit("room-a", now, Bytes(32, 8), body, now + 1), PushAdmission::fresh);
    // A time stamp ahead of the clock is remembered until it too falls out of the window.
    EXPECT_EQ(guard.admit("room-a", now + 300, mac, body, now + 1), PushAdmission::fresh);
    EXPECT_EQ(guard.size(), 5u);
    EXPECT_EQ(guard.admit("room-a", now, mac, altered, now + 300), PushAdmission::replay);

    // A full window of pushes, one a second, then the clock moves on: only the last window stays.
    for (std::int64_t t = now + 2; t < now + 2000; ++t)
        ASSERT_EQ(guard.admit("room-c", t, mac, body, t), PushAdmission::fresh);
    EXPECT_LE(guard.size(), 302u);
    EXPECT_EQ(guard.admit("room-c", now + 1999, mac, altered, now + 1999), PushAdmission::replay);
    EXPECT_EQ(guard.admit("room-a", now, mac, body, now + 1999), PushAdmission::fresh);

    // A failed delivery is forgotten, so that its retry passes.
    guard.forget("room-c", now + 1999, mac);
    EXPECT_EQ(guard.admit("room-c", now + 1999, mac, body, now + 1999), PushAdmission::fresh);
}

}  // namespace
}  // namespace ostrel::relay
