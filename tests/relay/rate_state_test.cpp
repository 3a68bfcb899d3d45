// The state behind the relay's limits stays bounded: token buckets are forgotten once full again
// and capped in number (past the cap a new key passes untracked), and the refusal log remembers a
// key for one window, writing one line per window with the count of the refusals it left out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "relay/limits/refusal_log.h"
#include "relay/limits/token_buckets.h"

namespace ostrel::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TokenBuckets, BurstThenRateAndIdleKeysAreForgotten) {
    TokenBuckets b(2, 2, 3);  // 2 a second, bursts of 2, at most 3 keys
    const auto t0 = Clock::now();
    EXPECT_TRUE(b.take("a", t0));
    EXPECT_TRUE(b.take("a", t0));
    EXPECT_FALSE(b.take("a", t0));
    EXPECT_FALSE(b.take("a", t0 + 400ms));
    EXPECT_TRUE(b.take("a", t0 + 500ms));  // one token back after half a second
    EXPECT_FALSE(b.take("a", t0 + 500ms));

    // The table fills: a fourth key passes untracked, and is still not held.
    EXPECT_TRUE(b.take("b", t0 + 500ms));
    EXPECT_TRUE(b.take("c", t0 + 500ms));
    EXPECT_EQ(b.size(), 3u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(b.take("d", t0 + 500ms));
    EXPECT_EQ(b.size(), 3u);

    // Quiet keys fill up again and are forgotten; the next look makes room.
    EXPECT_FALSE(b.take("a", t0 + 600ms));
    EXPECT_TRUE(b.take("e", t0 + 10s));
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(b.take("a", t0 + 10s));  // "a" starts afresh with its burst
    EXPECT_TRUE(b.take("a", t0 + 10s));
    EXPECT_FALSE(b.take("a", t0 + 10s));
}

TEST(RefusalLog, OneLinePerKeyAndWindowWithTheCountLeftOut) {
    RefusalLog log(10s, 2);
    const auto t0 = Clock::now();
    EXPECT_EQ(log.note("a", t0), 0u);
    for (int i = 1; i <= 4; ++i)
        EXPECT_FALSE(log.note("a", t0 + i * 1s).has_value());
    EXPECT_EQ(log.note("a", t0 + 10s), 4u);  // the window passed: a line telling the four
    EXPECT_FALSE(log.note("a", t0 + 11s).has_value());

    // Two keys are remembered; a third gets no line until the others' windows pass.
    EXPECT_EQ(log.note("b", t0 + 11s), 0u);
    EXPECT_FALSE(log.note("c", t0 + 12s).has_value());
    EXPECT_EQ(log.note("c", t0 + 30s), 0u);
    EXPECT_EQ(unloggedSuffix(0), "");
    EXPECT_EQ(unloggedSuffix(4), " (4 more since the previous line)");
}

}  // namespace
}  // namespace ostrel::relay
