// The relay's /metrics on its own listener: rooms, daemons and phones as they are, the messages
// and bytes forwarded each way, pushes accepted and refused, in the Prometheus text format; and
// nothing of it on the public port.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/relay/relay_peers.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

// The samples of a metrics text by name (with labels), and the families its TYPE lines declare.
struct Scrape {
    std::map<std::string, long long> samples;
    std::map<std::string, std::string> types;
    std::map<std::string, bool> helped;
};
Scrape parseMetrics(const std::string& text) {
    Scrape s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string a, b, c;
        words >> a >> b >> c;
        if (a == "#" && b == "TYPE") {
            s.types[c] = line.substr(line.rfind(' ') + 1);
        } else if (a == "#" && b == "HELP") {
            s.helped[c] = true;
        } else if (!a.empty() && !b.empty()) {  // not curl's status line after the text
            s.samples[a] = std::stoll(b);
        }
    }
    return s;
}

TEST(RelayMetrics, CountsRoomsForwardedBytesAndPushesOnItsOwnListenerOnly) {
    RelayFixture f;
    const unsigned short metricsPort = freePort();
    const std::string metricsURL = "http://127.0.0.1:" + std::to_string(metricsPort);
    ASSERT_TRUE(f.relay.start({"--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)}));
    ASSERT_TRUE(f.relay.waitForLog("metrics on " + metricsURL + "/metrics"));

    // Two rooms with a daemon (two phones in one, one in the other), a third with a phone alone.
    ScriptedDaemon a(f.relay.port()), b(f.relay.port());
    ASSERT_TRUE(a.join());
    ASSERT_TRUE(b.join());
    Phone a1, a2, b1, lonely;
    ASSERT_TRUE(a1.join(f.relay.port(), a.room()));
    ASSERT_TRUE(a2.join(f.relay.port(), a.room()));
    ASSERT_TRUE(b1.join(f.relay.port(), b.room()));
    ASSERT_TRUE(lonely.join(f.relay.port(), newDaemonKey().room));
    ASSERT_TRUE(f.relay.waitForLog("room " + b.room() + ": daemon authenticated"));

    // To the daemons: 5 + 3 bytes in two messages; to the phones: 6 + 10 + 4 in three.
    ASSERT_TRUE(a1.ws.sendBinary("hello"));
    auto fa = nextFrame(a);
    ASSERT_TRUE(fa);
    ASSERT_TRUE(b1.ws.sendBinary("hey"));
    auto fb = nextFrame(b);
    ASSERT_TRUE(fb);
    ASSERT_TRUE(a.sendTo(fa->first, toBytes("world!")));
    ASSERT_EQ(a1.next(), "world!");
    ASSERT_TRUE(a.sendTo(fa->first, toBytes("0123456789")));
    ASSERT_EQ(a1.next(), "0123456789");
    ASSERT_TRUE(b.sendTo(fb->first, toBytes("back")));
    ASSERT_EQ(b1.next(), "back");

    // One push accepted, two refused.
    auto post = [&](const std::string& body) {
        return lastLine(
            f.curl({"-X", "POST", "--data-binary", body, f.relay.httpURL("/push/" + a.room())}));
    };
    EXPECT_EQ(post(pushBody(a.pushKey(), a.room(), a.key().pub, "t", "b", unixSeconds(), {"x"})),
              "202");
    EXPECT_EQ(post("not json"), "400");
    EXPECT_EQ(post(pushBody(b.pushKey(), a.room(), a.key().pub, "t", "b", unixSeconds(), {"x"})),
              "403");

    const std::string head = f.curl({"-D", "-", "-o", "/dev/null", metricsURL + "/metrics"});
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << head;
    const std::string text = f.curl({metricsURL + "/metrics"});
    ASSERT_EQ(lastLine(text), "200") << text;
    Scrape s = parseMetrics(text);
    struct Want {
        const char* sample;
        long long value;
    };
    const std::vector<Want> wants = {
        {"ostrel_relay_rooms", 3},
        {"ostrel_relay_daemons", 2},
        {"ostrel_relay_phones", 4},
        {"ostrel_relay_messages_forwarded_total{direction=\"to_daemon\"}", 2},
        {"ostrel_relay_bytes_forwarded_total{direction=\"to_daemon\"}", 8},
        {"ostrel_relay_messages_forwarded_total{direction=\"to_phone\"}", 3},
        {"ostrel_relay_bytes_forwarded_total{direction=\"to_phone\"}", 20},
        {"ostrel_relay_pushes_accepted_total", 1},
        {"ostrel_relay_pushes_refused_total", 2},
        {"ostrel_relay_pushes_delivered_total", 0},
        {"ostrel_relay_refused_by_limit_total{limit=\"conns_per_addr\"}", 0},
        {"ostrel_relay_refused_by_limit_total{limit=\"upgrades_per_sec\"}", 0},
        {"ostrel_relay_refused_by_limit_total{limit=\"pushes_per_min\"}", 0},
        {"ostrel_relay_refused_by_limit_total{limit=\"max_conns\"}", 0},
        {"ostrel_relay_nats_connected", 0},
        {"ostrel_relay_nats_slow_consumers_total", 0},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.sample);
        ASSERT_EQ(s.samples.count(w.sample), 1u) << text;
        EXPECT_EQ(s.samples[w.sample], w.value);
        std::string family = w.sample;
        family = family.substr(0, family.find('{'));
        EXPECT_TRUE(s.helped[family]) << "no HELP line";
        const std::string type = family.ends_with("_total") ? "counter" : "gauge";
        EXPECT_EQ(s.types[family], type);
    }
    EXPECT_EQ(s.samples.size(), wants.size()) << text;

    // Gauges follow the rooms: a phone and a daemon leave.
    lonely.ws.close();
    b.ws().close();
    ASSERT_TRUE(f.relay.waitForLog("room " + b.room() + ": daemon from"));
    ASSERT_TRUE(eventually([&] {
        Scrape now = parseMetrics(f.curl({metricsURL + "/metrics"}));
        return now.samples["ostrel_relay_rooms"] == 1 && now.samples["ostrel_relay_daemons"] == 1 &&
               now.samples["ostrel_relay_phones"] == 2;
    })) << f.curl({metricsURL + "/metrics"});

    // The public port has no metrics; the metrics port has nothing else.
    struct Elsewhere {
        std::string url;
        std::vector<std::string> extra;
        const char* status;
    };
    const std::vector<Elsewhere> elsewhere = {
        {f.relay.httpURL("/metrics"), {}, "404"},
        {metricsURL + "/", {}, "404"},
        {metricsURL + "/metrics/x", {}, "404"},
        {metricsURL + "/metrics", {"-X", "POST", "-d", "x"}, "404"},
    };
    for (const auto& e : elsewhere) {
        SCOPED_TRACE(e.url);
        auto args = e.extra;
        args.push_back(e.url);
        const std::string res = f.curl(args);
        EXPECT_EQ(lastLine(res), e.status) << res;
        EXPECT_EQ(res.find("ostrel_relay_"), std::string::npos) << res;
    }
}

}  // namespace
}  // namespace ostrel::test
