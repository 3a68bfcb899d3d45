// The daemon reads a relay terminal only as fast as the relay takes its output: played against a
// scripted relay that stops reading.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/e2e/identity.h"
#include "daemon/protocol/wire.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/support/scripted_ws_server.h"

namespace ostrel::test {
namespace {

TEST(RelayBackpressure, DaemonStopsReadingTheTerminalWhileTheRelayTakesNothing) {
    RelayRoad road;
    PhoneMirror phone;
    std::atomic<bool> ready{false}, release{false}, failed{false};
    // The daemon's key is known only once it has started; the script waits for it.
    std::atomic<bool> keyKnown{false};
    Bytes dPub;
    ScriptedWsServer relay([&](ScriptedConnection& c) {
        auto eph = newKeypair();
        Json ch = Json::object();
        ch["type"] = "challenge";
        ch["eph"] = base64url(eph->pub);
        ch["nonce"] = "AAAA";
        c.sendText(jsonDump(ch));
        if (!c.read(10)) return;
        while (!keyKnown)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint32_t client = 7;
        c.sendBinary(relayMessage(client, phone.hs1(dPub)));
        auto hs2 = c.read(10);
        if (!hs2 || hs2->size() != 4 + 77) return void(failed = true);
        auto sess = phone.finish(Bytes(hs2->begin() + 4, hs2->end()));
        if (!sess) return void(failed = true);
        auto inner = [&](std::uint8_t kind, const std::string& body) {
            Bytes pt{kind};
            pt.insert(pt.end(), body.begin(), body.end());
            c.sendBinary(relayMessage(client, (*sess)->sealData(pt)));
        };
        inner(0x01, R"({"type":"attach"})");
        inner(0x00, "echo rdy-$((2+3))\r");
        std::string out;
        for (int i = 0; i < 2000 && out.find("rdy-5") == std::string::npos; ++i) {
            auto m = c.read(10);
            if (!m) return void(failed = true);
            auto pt = (*sess)->openData(Bytes(m->begin() + 4, m->end()));
            if (pt && !pt->empty() && (*pt)[0] == 0x00) out.append(pt->begin() + 1, pt->end());
        }
        inner(0x00, "yes 0123456789012345678901234567890123456789\r");
        ready = true;
        // From here on the relay reads nothing until the test is done.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // The phone is authorized before the daemon starts.
    ASSERT_TRUE(addAuthorized(phone.pub()).ok());
    ASSERT_TRUE(road.startDaemon("ws://127.0.0.1:" + std::to_string(relay.port())));
    dPub = road.dPub();
    keyKnown = true;
    ASSERT_TRUE(eventually([&] { return ready.load() || failed.load(); }, 30));
    ASSERT_FALSE(failed.load());

    long long start = bytesRead(road.daemon->pid());
    ASSERT_TRUE(
        eventually([&] { return bytesRead(road.daemon->pid()) - start > 1024 * 1024; }, 30));
    // Once the socket buffers and the connection's queue are full, the terminal is not read.
    EXPECT_TRUE(eventually(
        [&] {
            long long before = bytesRead(road.daemon->pid());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return bytesRead(road.daemon->pid()) - before < 64 * 1024;
        },
        60));
    release = true;
}

}  // namespace
}  // namespace ostrel::test
