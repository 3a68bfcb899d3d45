// Failure lines of the relay road that anyone can cause by the thousand (a flood of handshakes
// from a stranger, say). A run of identical lines is logged once; while the run goes on, the
// number of lines left out is logged once a second, as the line with " (N more times)" after it,
// and a second without a repeat ends the run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace ostrel {

class RepeatLog {
  public:
    static constexpr std::chrono::seconds kReportEvery{1};

    explicit RepeatLog(boost::asio::any_io_executor ex);

    // Logs `line`, or counts it when it repeats the line logged last. Runs on the I/O thread.
    void line(std::string text);

  private:
    void arm();

    std::string last_;
    std::size_t repeats_ = 0;
    bool armed_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace ostrel
