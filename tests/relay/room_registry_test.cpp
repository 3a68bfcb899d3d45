// A room's push key: kept while its daemon is connected and for a while after it left (a push
// may come while the daemon reconnects), then forgotten, so that rooms gone for good leave no
// key behind. The registry reads a clock that the test moves.
#include "relay/rooms/room_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace ostrel::relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;
using std::chrono::seconds;

// A connection that never carries anything: the registry only holds it.
class IdleConn : public RelayConn {
  public:
    explicit IdleConn(asio::any_io_executor ex) : RelayConn(std::move(ex), "127.0.0.1:1") {}
    asio::awaitable<std::optional<RelayMessage>> read() override { co_return std::nullopt; }

  protected:
    asio::awaitable<bool> writeMessage(const RelayMessage&) override { co_return false; }
    asio::awaitable<void> writeClose(const websocket::close_reason&) override { co_return; }
    void shutdownTransport() override {}
};

TEST(RoomRegistry, APushKeyIsForgottenSomeMinutesAfterItsDaemonLeft) {
    boost::asio::io_context io;
    Clock::time_point now = Clock::now();
    RoomRegistry rooms(minutes(10), [&] { return now; });
    auto conn = [&] { return std::make_shared<IdleConn>(io.get_executor()); };
    const SecretBytes key(Bytes(32, 1));

    // "gone" leaves at once; "back" leaves and returns within the time; "stays" never leaves.
    auto gone = conn(), back = conn(), stays = conn();
    rooms.setDaemon("gone", gone, key);
    rooms.setDaemon("back", back, key);
    rooms.setDaemon("stays", stays, key);
    ASSERT_TRUE(rooms.removeDaemon("gone", gone));
    ASSERT_TRUE(rooms.removeDaemon("back", back));

    now += minutes(9);
    EXPECT_TRUE(rooms.pushKey("gone")) << "kept while its daemon may be reconnecting";
    auto returned = conn();
    rooms.setDaemon("back", returned, key);

    now += minutes(2);
    EXPECT_FALSE(rooms.pushKey("gone"));
    EXPECT_TRUE(rooms.pushKey("back"));
    EXPECT_TRUE(rooms.pushKey("stays"));

    // Forgotten for good, not only hidden: a later change sweeps the key out.
    now += minutes(10);
    rooms.setDaemon("new", conn(), key);
    EXPECT_EQ(rooms.pushKeyCount(), 3u);
    EXPECT_FALSE(rooms.pushKey("gone"));
}

}  // namespace
}  // namespace ostrel::relay
