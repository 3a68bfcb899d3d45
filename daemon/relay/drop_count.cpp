#include "daemon/relay/drop_count.h"

#include "daemon/platform/base/log.h"

namespace ostrel {

DropCount::DropCount(boost::asio::any_io_executor ex, std::string what, std::string why)
    : what_(std::move(what)), why_(std::move(why)), timer_(std::move(ex)) {}

void DropCount::add(std::uint32_t client) {
    ++drops_;
    if (clients_.size() < kClientsCounted) clients_.insert(client);
    if (!armed_) arm();
}

void DropCount::arm() {
    armed_ = true;
    timer_.expires_after(kReportEvery);
    timer_.async_wait([this](boost::system::error_code ec) {
        // Cancelled: the owner is going away; touch nothing.
        if (ec) return;
        armed_ = false;
        if (drops_ == 0) return;
        const std::size_t n = clients_.size();
        logLine("relay: " + std::to_string(drops_) + " " + what_ + " from " + std::to_string(n) +
                (n >= kClientsCounted ? " or more" : "") + " client" + (n == 1 ? "" : "s") +
                " dropped: " + why_);
        drops_ = 0;
        clients_.clear();
        // The next interval starts with its first drop.
    });
}

}  // namespace ostrel
