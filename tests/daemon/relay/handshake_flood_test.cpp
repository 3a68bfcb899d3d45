// A handshake flood from many client numbers through the real relay: strangers who know the room
// name send handshake-shaped frames as fast as they like, each client number within its own rate,
// together well over what the daemon works on. A paired phone's `ostrel-phone list` is still
// answered, and the drops are counted in a line per interval instead of one line each.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

TEST(HandshakeFlood, APairedPhoneIsStillAnsweredAndDropsAreCounted) {
    RelayRoad road;
    ASSERT_TRUE(road.relay.start({"--max-conns-per-addr", "1000", "--upgrades-per-sec", "1000"}));
    ASSERT_TRUE(road.startDaemon());
    const std::string state = road.env.root() + "/phone";
    auto phone = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--state", state});
        return std::make_unique<ChildProcess>(binPath("ostrel-phone"), args, road.env.root());
    };
    ChildProcess pair(binPath("ostrel-daemon"),
                      {"pair", "--json", "--relay", road.relay.url(), "--name", "testbox"},
                      road.env.root());
    ASSERT_EQ(pair.wait(), 0);
    auto link = jsonParse(pair.out());
    ASSERT_TRUE(link.has_value()) << pair.out();
    ASSERT_EQ(phone({"pair", (*link)["link"].get<std::string>()})->wait(20), 0);

    // The strangers: each its own client number, each with a handshake of an unknown key.
    constexpr int kStrangers = 128;
    std::vector<std::unique_ptr<WsClient>> strangers;
    std::vector<std::string> frames;
    for (int i = 0; i < kStrangers; ++i) {
        strangers.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(
            strangers.back()->connect(road.relay.port(), "/room/" + road.room() + "?role=client"))
            << i;
        PhoneMirror stranger;
        frames.push_back(toString(stranger.hs1(road.dPub())));
    }
    // Each sends four a second, 512 a second in all, for at most a minute.
    std::atomic<bool> stop{false};
    const auto floodStart = std::chrono::steady_clock::now();
    std::thread flood([&] {
        constexpr int kRounds = 240;
        for (int round = 0; round < kRounds && !stop; ++round) {
            for (int i = 0; i < kStrangers; ++i)
                strangers[i]->sendBinary(frames[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // The flood has reached the daemon and taken what it could.
    EXPECT_TRUE(road.daemon->waitForErr("too many handshakes", 20)) << road.daemon->err();

    // The paired phone, a new client number each time, is answered every time.
    constexpr int kLists = 3;
    for (int i = 0; i < kLists; ++i) {
        SCOPED_TRACE(i);
        auto list = phone({"list", "--json"});
        auto status = list->wait(10);
        ASSERT_TRUE(status.has_value()) << "list not answered within 10 s\n" << road.daemon->err();
        EXPECT_EQ(*status, 0) << list->err();
        EXPECT_TRUE(jsonParse(list->out()).has_value()) << list->out();
    }
    stop = true;
    flood.join();
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    // The last interval's count is logged after the flood ends.
    std::this_thread::sleep_for(std::chrono::seconds(6));

    // One line per interval of five seconds, with the count, not one line per drop.
    const std::string log = road.daemon->err();
    const std::size_t lines = countOf(log, "too many handshakes");
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, static_cast<std::size_t>(floodSeconds / 5) + 2) << log;
    EXPECT_NE(log.find(" handshakes and pair requests from "), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::test
