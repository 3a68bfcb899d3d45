#include <gtest/gtest.h>

#include "daemon/direct/ws_bridge.h"

namespace ostrel {
namespace {

TEST(SizeFromQuery, FallsBackForUnusableValues) {
    struct Case {
        std::string value;
        std::uint16_t want;
    };
    const std::vector<Case> cases = {
        {"120", 120},
        {"1", 1},
        {"", 80},
        {"0", 80},
        {"-5", 80},
        {"abc", 80},
        {"12x", 80},
        {"65535", 65535},
        {"70000", 65535},
        {"99999999999999999999", 65535},
        // A leading "+" is part of a decimal integer; a sign alone or two signs are not.
        {"+120", 120},
        {"+0", 80},
        {"+", 80},
        {"+-5", 80},
        {"++5", 80},
        {" 120", 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizeFromQuery(c.value, 80), c.want) << c.value;
    }
}

}  // namespace
}  // namespace ostrel
