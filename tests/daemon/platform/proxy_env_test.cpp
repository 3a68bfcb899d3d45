#include "daemon/platform/net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

#include "daemon/platform/base/url.h"

namespace ostrel {
namespace {

TEST(ParseUrl, SplitsWhatDialingNeeds) {
    auto u = parseUrl("wss://Relay.Example.com/base//room/abc?role=daemon");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, "wss");
    EXPECT_EQ(u->host, "relay.example.com");
    EXPECT_EQ(u->port, "443");
    EXPECT_FALSE(u->hasPort);
    EXPECT_EQ(u->target, "/base//room/abc?role=daemon");

    auto v = parseUrl("ws://user:p%40ss@[::1]:9800");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->host, "::1");
    EXPECT_EQ(v->port, "9800");
    EXPECT_EQ(v->userinfo, "user:p@ss");
    EXPECT_EQ(v->target, "/");
    EXPECT_EQ(hostPort(v->host, v->port), "[::1]:9800");

    for (std::string bad : {"relay.example.com", "ws://", "ws://host:12x/", "://x"}) {
        EXPECT_FALSE(parseUrl(bad).has_value()) << bad;
    }
}

TEST(ProxyFor, ReadsTheEnvironmentLikeUsersTools) {
    struct Case {
        std::string target;
        std::map<std::string, std::string> env;
        std::string proxy;  // "" for a direct connection
    };
    const std::vector<Case> cases = {
        {"http://relay.example.com", {}, ""},
        {"http://relay.example.com", {{"HTTP_PROXY", "proxy:3128"}}, "proxy:3128"},
        {"http://relay.example.com", {{"http_proxy", "http://low:1"}}, "low:1"},
        {"http://relay.example.com", {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, "up:1"},
        // Secure URLs use HTTPS_PROXY only.
        {"https://relay.example.com", {{"HTTP_PROXY", "p:1"}}, ""},
        {"https://relay.example.com", {{"HTTPS_PROXY", "s:2"}}, "s:2"},
        // Never for localhost or loopback.
        {"http://localhost:9800", {{"HTTP_PROXY", "p:1"}}, ""},
        {"http://127.0.0.5:9800", {{"HTTP_PROXY", "p:1"}}, ""},
        {"http://[::1]:9800", {{"HTTP_PROXY", "p:1"}}, ""},
        // NO_PROXY: domains with their subdomains, leading dots, IPs, CIDRs, ports, "*".
        {"http://relay.example.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
        {"http://example.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
        {"http://badexample.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "p:1"},
        {"http://example.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "p:1"},
        {"http://a.example.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}}, ""},
        {"http://10.1.2.3", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
        {"http://11.1.2.3", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "p:1"},
        {"http://10.1.2.3", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
        {"http://a.com:8080", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com:9090"}}, "p:1"},
        {"http://a.com:9090", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "a.com:9090"}}, ""},
        {"http://a.com", {{"HTTP_PROXY", "p:1"}, {"no_proxy", " x.org , a.com "}}, ""},
        {"http://a.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, ""},
        // Entries without a host exempt nothing (a host ending in a dot would otherwise end
        // with the empty one); the other entries still count.
        {"http://a.com.:8080", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ":8080"}}, "p:1"},
        {"http://a.com.:80", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[]:80"}}, "p:1"},
        {"http://a.com.", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "["}}, "p:1"},
        {"http://a.com.", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[]"}}, "p:1"},
        {"http://a.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ":80"}}, "p:1"},
        {"http://a.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*."}}, "p:1"},
        {"http://a.com:8080", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ":8080,[,[]:8080,a.com"}}, ""},
        {"http://b.a.com", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[], :80 ,.a.com"}}, ""},
        {"http://10.1.2.3", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ":80,10.1.2.3"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + ::testing::PrintToString(c.env));
        auto target = parseUrl(c.target);
        ASSERT_TRUE(target.has_value());
        auto env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto proxy = proxyFor(*target, env);
        ASSERT_TRUE(proxy.ok()) << proxy.message();
        if (c.proxy.empty()) {
            EXPECT_FALSE(proxy->has_value());
        } else {
            ASSERT_TRUE(proxy->has_value());
            EXPECT_EQ(hostPort((*proxy)->host, (*proxy)->port), c.proxy);
        }
    }
}

TEST(ProxyFor, RefusesProxySchemesItCannotSpeak) {
    auto target = parseUrl("http://relay.example.com");
    auto env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HTTP_PROXY") return "socks5://p:1080";
        return std::nullopt;
    };
    EXPECT_FALSE(proxyFor(*target, env).ok());
}

}  // namespace
}  // namespace ostrel
