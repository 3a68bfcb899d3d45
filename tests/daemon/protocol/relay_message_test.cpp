// The client-number prefix of the binary messages between relay and daemon: what relayMessage
// puts together, splitRelayMessage takes apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "daemon/protocol/wire.h"

namespace ostrel {
namespace {

TEST(RelayMessage, SplitsWhatItJoins) {
    struct Case {
        const char* name;
        std::uint32_t client;
        std::string payload;
    } cases[] = {
        {"first client, one-byte frame", 1, std::string(1, '\x01')},
        {"highest client number", 0xFFFFFFFFu, "frame"},
        {"number with every byte set apart", 0x01020304u, std::string("\x00\xff\x00", 3)},
        {"no frame", 7, ""},
    };
    for (const auto& c : cases) {
        const std::string message = relayMessage(c.client, c.payload);
        ASSERT_EQ(message.size(), kClientNumberSize + c.payload.size()) << c.name;
        auto parts = splitRelayMessage(message);
        ASSERT_TRUE(parts) << c.name;
        EXPECT_EQ(parts->client, c.client) << c.name;
        EXPECT_EQ(parts->payload, c.payload) << c.name;
    }
    // The number travels big-endian, first.
    EXPECT_EQ(relayMessage(0x01020304u, std::string("x")), std::string("\x01\x02\x03\x04x", 5));
}

TEST(RelayMessage, ShorterThanTheClientNumberIsNoMessage) {
    for (std::size_t n = 0; n < kClientNumberSize; ++n) {
        EXPECT_FALSE(splitRelayMessage(std::string(n, '\x01'))) << n << " bytes";
    }
}

}  // namespace
}  // namespace ostrel
