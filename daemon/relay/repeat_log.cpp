#include "daemon/relay/repeat_log.h"

#include "daemon/platform/base/log.h"

namespace ostrel {

RepeatLog::RepeatLog(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

void RepeatLog::line(std::string text) {
    if (!last_.empty() && text == last_) {
        ++repeats_;
        if (!armed_) arm();
        return;
    }
    if (repeats_ > 0) logLine(last_ + " (" + std::to_string(repeats_) + " more times)");
    repeats_ = 0;
    logLine(text);
    last_ = std::move(text);
    if (!armed_) arm();
}

void RepeatLog::arm() {
    armed_ = true;
    timer_.expires_after(kReportEvery);
    timer_.async_wait([this](boost::system::error_code ec) {
        // Cancelled: the owner is going away; touch nothing.
        if (ec) return;
        armed_ = false;
        if (repeats_ == 0) {
            last_.clear();  // the run has ended
            return;
        }
        logLine(last_ + " (" + std::to_string(repeats_) + " more times)");
        repeats_ = 0;
        arm();
    });
}

}  // namespace ostrel
