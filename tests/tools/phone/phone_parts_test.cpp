// The phone's pure parts: the detach sequence and relay URLs.
#include <gtest/gtest.h>

#include "tools/phone/escape_scanner.h"
#include "tools/phone/relay_url.h"

namespace ostrel::phone {
namespace {

TEST(EscapeScanner, DetachesOnlyOnEnterTildeDot) {
    struct Case {
        std::vector<std::string> feeds;  // what arrives, read by read
        std::string sent;
        bool detach;
    };
    const std::vector<Case> cases = {
        {{"~."}, "", true},  // the start counts as a line start
        {{"ls\r~."}, "ls\r", true},
        {{"ls\n~.after"}, "ls\n", true},  // bytes after the sequence are dropped
        {{"ls\r~", "."}, "ls\r", true},   // split across reads
        {{"a~."}, "a~.", false},          // not at a line start
        {{"\r~~."}, "\r~.", false},       // "~~" sends one "~"
        {{"\r~x"}, "\r~x", false},
        {{"\r~", "\r~."}, "\r~\r", true},
        {{"echo ~/x\r"}, "echo ~/x\r", false},
    };
    for (const auto& c : cases) {
        EscapeScanner scanner;
        std::string sent;
        bool detach = false;
        for (const auto& f : c.feeds) {
            auto o = scanner.feed(f);
            sent += o.send;
            if (o.detach) {
                detach = true;
                break;
            }
        }
        EXPECT_EQ(sent, c.sent) << c.feeds.front();
        EXPECT_EQ(detach, c.detach) << c.feeds.front();
    }
}

TEST(RelayURL, ParsesWhatAPairLinkCarries) {
    struct Case {
        std::string url;
        bool ok = false;
        bool tls = false;
        std::string host = {}, port = {}, hostField = {}, target = {};
    };
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:9800/room/R?role=client", true, false, "127.0.0.1", "9800",
         "127.0.0.1:9800", "/room/R?role=client"},
        {"wss://relay.example.com/base//room/R?role=client", true, true, "relay.example.com", "443",
         "relay.example.com", "/base//room/R?role=client"},
        {"ws://[::1]:81/x", true, false, "::1", "81", "[::1]:81", "/x"},
        {"ws://host", true, false, "host", "80", "host", "/"},
        {"ws://host?x=1", true, false, "host", "80", "host", "/?x=1"},
        {"http://host/x", false},
        {"ws://:80/x", false},
        {"ws://host:99999/x", false},
        {"ws://host:8a/x", false},
        {"ws://user@host/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parseWsURL(c.url);
        ASSERT_EQ(u.ok(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->hostField, c.hostField);
        EXPECT_EQ(u->target, c.target);
    }
    EXPECT_EQ(roomURL("ws://h:1/", "ROOM"), "ws://h:1//room/ROOM?role=client");
}

}  // namespace
}  // namespace ostrel::phone
