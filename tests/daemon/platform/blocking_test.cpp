// The blocking pool: work runs off the I/O thread, and each awaiting task resumes on the I/O
// thread with its own result, however many wait at once. Run under ThreadSanitizer too, where
// a hand-over that is not synchronised shows as a race on the values passed.
#include "daemon/platform/os/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, ManyWaitersEachGetTheirOwnResultOnTheIoThread) {
    asio::io_context io;
    constexpr int kTasks = 200;
    std::vector<std::string> results(kTasks);
    int offIoThread = 0;
    int resumedElsewhere = 0;
    const auto ioThread = std::this_thread::get_id();
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto work = [i, ioThread] {
                    // Counted on the I/O thread after the hand-back, never here.
                    const bool off = std::this_thread::get_id() != ioThread;
                    return std::make_pair(
                        std::string(static_cast<std::size_t>(i % 7 + 1), 'x') + std::to_string(i),
                        off);
                };
                auto [text, off] = co_await runBlocking(work);
                if (off) ++offIoThread;
                if (std::this_thread::get_id() != ioThread) ++resumedElsewhere;
                results[static_cast<std::size_t>(i)] = std::move(text);
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(offIoThread, kTasks);
    EXPECT_EQ(resumedElsewhere, 0);
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)],
                  std::string(static_cast<std::size_t>(i % 7 + 1), 'x') + std::to_string(i));
    }
}

}  // namespace
}  // namespace ostrel
