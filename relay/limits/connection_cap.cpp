#include "relay/limits/connection_cap.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/platform/base/log.h"
#include "relay/limits/address_key.h"

namespace ostrel::relay {

namespace {

// Where the soft limit goes when the hard one is unlimited: Linux's usual ceiling of nr_open.
constexpr rlim_t kUnlimitedTarget = rlim_t{1} << 20;
constexpr std::size_t kLeastReserve = 64;
constexpr std::size_t kMostReserve = 4096;

std::size_t countOf(rlim_t limit) {
    return limit == RLIM_INFINITY ? static_cast<std::size_t>(kUnlimitedTarget)
                                  : static_cast<std::size_t>(limit);
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
    DescriptorLimit out;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        out.problem = std::strerror(errno);
        out.before = out.now = 1024;
        return out;
    }
    out.before = out.now = countOf(rl.rlim_cur);
    const rlim_t target = rl.rlim_max == RLIM_INFINITY ? kUnlimitedTarget : rl.rlim_max;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
        rlimit raised = rl;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            out.now = countOf(target);
        } else {
            out.problem = std::strerror(errno);
        }
    }
    return out;
}

std::string ceilingLine(std::size_t ceiling, const DescriptorLimit& descriptors) {
    std::string line = "at most " + std::to_string(ceiling) +
                       " connections open at once (descriptor limit " +
                       std::to_string(descriptors.now);
    if (descriptors.now != descriptors.before) {
        line += ", raised from " + std::to_string(descriptors.before);
    }
    if (!descriptors.problem.empty()) line += "; raising it failed: " + descriptors.problem;
    return line + ")";
}

std::size_t connectionCeiling(std::size_t descriptors) {
    const std::size_t reserve = std::clamp(descriptors / 8, kLeastReserve, kMostReserve);
    return std::max(descriptors > reserve ? descriptors - reserve : 0, descriptors / 2);
}

ConnectionCap::Ticket& ConnectionCap::Ticket::operator=(Ticket&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
    }
    return *this;
}

void ConnectionCap::Ticket::release() {
    if (owner_ == nullptr) return;
    --owner_->open_;
    owner_ = nullptr;
}

void ConnectionCap::configure(std::size_t ceiling, std::size_t descriptors) {
    ceiling_ = ceiling;
    descriptors_ = descriptors;
}

ConnectionCap::Ticket ConnectionCap::admit(const boost::asio::ip::address& client) {
    if (ceiling_ != 0 && open_ >= ceiling_) {
        metrics_->refused(Limit::maxConns);
        if (auto unlogged = log_.note("", RefusalLog::Clock::now())) {
            logLine("connection from " + plainAddress(client).to_string() +
                    " refused: " + std::to_string(open_) +
                    " connections open, the most this relay takes " + "(descriptor limit " +
                    std::to_string(descriptors_) + ")" + unloggedSuffix(*unlogged));
        }
        return {};
    }
    ++open_;
    return Ticket(this);
}

}  // namespace ostrel::relay
