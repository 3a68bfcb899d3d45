// Which address a request counts as: X-Forwarded-For read only from trusted proxies, right to
// left past the trusted hops; the ranges of --trust-proxy in IPv4 and IPv6; and the key an
// address's limits are kept under.
#include "relay/http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::relay {
namespace {

namespace ip = boost::asio::ip;

TEST(ClientAddress, ForwardedForIsReadOnlyFromTrustedProxiesRightToLeft) {
    TrustedProxies proxies;
    ASSERT_TRUE(proxies.add("127.0.0.1/32, 10.0.0.0/8"));
    ASSERT_TRUE(proxies.add("fd00::/8"));
    struct Case {
        const char* name;
        const char* peer;
        std::vector<std::string_view> header;
        const char* client;
    };
    const std::vector<Case> cases = {
        {"untrusted peer: header ignored", "192.0.2.1", {"203.0.113.7"}, "192.0.2.1"},
        {"trusted peer, no header", "127.0.0.1", {}, "127.0.0.1"},
        {"trusted peer names the client", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"right-most untrusted entry wins",
         "127.0.0.1",
         {"198.51.100.1, 203.0.113.8"},
         "203.0.113.8"},
        {"trusted hops are skipped", "127.0.0.1", {"203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
        {"header lines join in order",
         "127.0.0.1",
         {"198.51.100.2", "203.0.113.10, 10.0.0.1"},
         "203.0.113.10"},
        {"IPv6 client", "127.0.0.1", {"2001:db8::5"}, "2001:db8::5"},
        {"bracketed IPv6 with a port", "127.0.0.1", {"[2001:db8::6]:4711"}, "2001:db8::6"},
        {"IPv4 with a port", "127.0.0.1", {"203.0.113.11:4711"}, "203.0.113.11"},
        {"IPv4-mapped peer is the IPv4 proxy",
         "::ffff:127.0.0.1",
         {"203.0.113.12"},
         "203.0.113.12"},
        {"IPv6 proxy range", "fd12::1", {"203.0.113.13"}, "203.0.113.13"},
        {"garbage stops at the hop that wrote it",
         "127.0.0.1",
         {"203.0.113.14, nonsense"},
         "127.0.0.1"},
        {"garbage behind a trusted hop", "127.0.0.1", {"nonsense, 10.9.9.9"}, "10.9.9.9"},
        {"only trusted hops: the left-most", "127.0.0.1", {"10.0.0.7, 10.0.0.8"}, "10.0.0.7"},
        {"empty entries are not addresses", "127.0.0.1", {""}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clientAddress(ip::make_address(c.peer), c.header, proxies).to_string(), c.client);
    }
}

TEST(ClientAddress, TrustedRangesAndLimitKeys) {
    TrustedProxies proxies;
    ASSERT_TRUE(proxies.add("192.168.4.0/22,2001:db8:1::/48,198.51.100.9"));
    struct Case {
        const char* address;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"192.168.4.0", true},        {"192.168.7.255", true},
        {"192.168.8.0", false},       {"192.168.3.255", false},
        {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},
        {"198.51.100.9", true},       {"198.51.100.10", false},
        {"::ffff:192.168.5.1", true},  // an IPv4 peer on a dual-stack listener
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies.contains(ip::make_address(c.address)), c.trusted);
    }
    for (const char* bad :
         {"10.0.0.0/33", "::/129", "nonsense", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1"}) {
        SCOPED_TRACE(bad);
        TrustedProxies p;
        Status s = p.add(bad);
        EXPECT_FALSE(s);
        EXPECT_NE(s.message().find(bad), std::string::npos) << s.message();
    }
    EXPECT_TRUE(TrustedProxies().empty());

    // An IPv6 subscriber's /64 is one key; IPv4 addresses are their own.
    EXPECT_EQ(limitKey(ip::make_address("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    EXPECT_EQ(limitKey(ip::make_address("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
    EXPECT_EQ(limitKey(ip::make_address("::ffff:203.0.113.5")), "203.0.113.5");
    EXPECT_EQ(limitKey(ip::make_address("203.0.113.6")), "203.0.113.6");
}

}  // namespace
}  // namespace ostrel::relay
