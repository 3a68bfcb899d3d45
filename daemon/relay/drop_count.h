// Drops that anyone can cause by the thousand, each from another client number (a handshake
// flood): counted instead of logged one by one. The first drop after a quiet interval starts the
// count; at the end of each interval that had drops, one line gives how many and from how many
// client numbers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace ostrel {

class DropCount {
  public:
    static constexpr std::chrono::seconds kReportEvery{5};
    // Client numbers told apart in one interval; past it they are still counted as drops.
    static constexpr std::size_t kClientsCounted = 4096;

    // `what` names the dropped things, `why` the reason: the line reads
    // "relay: N WHAT from M clients dropped: WHY".
    DropCount(boost::asio::any_io_executor ex, std::string what, std::string why);

    // Counts one drop from `client`. Runs on the I/O thread.
    void add(std::uint32_t client);

  private:
    void arm();

    std::string what_, why_;
    std::size_t drops_ = 0;
    std::set<std::uint32_t> clients_;
    bool armed_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace ostrel
