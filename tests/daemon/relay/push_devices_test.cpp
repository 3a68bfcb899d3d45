// A paired phone that registers device tokens without end must not make every notification fail:
// the relay refuses a push request over its size limit, and a push names every stored token.
// Tokens are bounded in size and number (the oldest go), and a push whose tokens would make one
// request too large is sent in several. The real relay records what it accepted in its push log.
#include <gtest/gtest.h>

#include <cstdio>

#include "daemon/platform/os/process.h"
#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

// A token the size of a Web Push subscription on FCM ("webpush:" and about 455 bytes), or of
// another size, told apart by its number.
std::string deviceToken(int n, std::size_t size) {
    char head[32];
    std::snprintf(head, sizeof head, "device-%04d-", n);
    std::string token = head;
    token.resize(size, 'x');
    return token;
}

TEST(PushDevices, ManyRegisteredDevicesStillGetTheirPush) {
    struct Case {
        int registered;
        std::size_t tokenSize;
        int requests;  // push requests the relay accepts for one notification
    };
    const std::vector<Case> cases = {
        {600, 463, 1},   // the oldest 500 dropped; the rest fits one request
        {100, 4000, 2},  // as many as are kept, each as long as allowed: split in two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.registered) + " tokens of " + std::to_string(c.tokenSize));
        PairedRoad road;
        const std::string pushLog = road.env.root() + "/push.log";
        ASSERT_TRUE(road.relay.start({"--push-log", pushLog}));
        ASSERT_TRUE(road.startDaemon());
        ASSERT_TRUE(road.pairAndConnect(road.phone));

        for (int i = 0; i < c.registered; ++i)
            road.phone.sendInner(0x02, deviceToken(i, c.tokenSize));
        // A token over the size bound is refused, with the reason.
        road.phone.sendInner(0x02, std::string(4097, 't'));
        ASSERT_TRUE(road.daemon->waitForErr(
            "relay: storing device token failed: device token longer than 4096 bytes", 60))
            << road.daemon->err();
        const int kept = std::min(c.registered, 100);
        if (c.registered > kept) {
            EXPECT_EQ(road.logCount("dropped the 1 oldest push device (at most 100 are kept)"),
                      c.registered - kept);
        }

        auto hook = ostrel::runCapture(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-X", "POST",
             "--data-binary", R"({"hook_event_name":"Stop","cwd":"/home/ana/app"})",
             "http://127.0.0.1:" + std::to_string(road.daemonPort) + "/hook?token=tok"});
        ASSERT_TRUE(hook);
        EXPECT_EQ(hook->output.substr(0, 1), "2") << hook->output;
        ASSERT_TRUE(road.daemon->waitForErr("push sent: ", 30))
            << road.daemon->err() << road.relay.log();
        EXPECT_EQ(road.logCount("push: POST"), 0) << road.daemon->err();

        // Every kept token, the newest, was in what the relay accepted, and none of the dropped.
        ASSERT_TRUE(eventually(
            [&] { return countOf(slurp(pushLog), "\n") >= static_cast<std::size_t>(c.requests); }));
        const std::string accepted = slurp(pushLog);
        EXPECT_EQ(countOf(accepted, "\n"), static_cast<std::size_t>(c.requests));
        for (int i = 0; i < c.registered; ++i) {
            const bool present = accepted.find(deviceToken(i, c.tokenSize)) != std::string::npos;
            ASSERT_EQ(present, i >= c.registered - kept) << "token " << i;
        }
    }
}

}  // namespace
}  // namespace ostrel::test
