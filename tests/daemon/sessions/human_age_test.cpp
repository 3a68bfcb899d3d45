#include <gtest/gtest.h>

#include "daemon/sessions/catalogue.h"
#include "daemon/sessions/detail_text.h"

namespace ostrel {
namespace {

using namespace std::chrono;
using Duration = system_clock::duration;

TEST(HumanAge, BoundariesOfEachUnit) {
    struct Case {
        Duration d;
        const char* want;
    };
    const Case cases[] = {
        {seconds(0), "just now"},
        {seconds(-30), "just now"},
        {-hours(48), "just now"},
        {seconds(59), "just now"},
        {milliseconds(59999), "just now"},
        {seconds(60), "1m"},
        {minutes(59) + seconds(59), "59m"},
        {hours(1), "1h"},
        {hours(23) + minutes(59), "23h"},
        {hours(24), "1d"},
        {hours(49), "2d"},
        {Duration::max(), "106751d"},
        {Duration::min(), "just now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(humanAge(c.d), c.want) << duration_cast<milliseconds>(c.d).count() << " ms";
    }
}

// Instants far outside the clock's range give the largest age or "just now" instead of
// overflowing.
TEST(HumanAge, ElapsedSaturatesAtTheClockLimits) {
    const auto now = system_clock::now();
    EXPECT_EQ(elapsedSinceUnix(now, INT64_MIN), Duration::max());
    EXPECT_EQ(elapsedSinceUnix(now, INT64_MAX), Duration::min());
    EXPECT_EQ(elapsedSince(now, system_clock::time_point::min()), Duration::max());
    EXPECT_EQ(elapsedSince(system_clock::time_point::min(), system_clock::time_point::max()),
              Duration::min());
    EXPECT_EQ(elapsedSince(system_clock::time_point::max(), system_clock::time_point::min()),
              Duration::max());
    EXPECT_EQ(humanAge(elapsedSinceUnix(
                  now, duration_cast<seconds>(now.time_since_epoch()).count() - 3 * 3600 - 10)),
              "3h");
}

}  // namespace
}  // namespace ostrel
