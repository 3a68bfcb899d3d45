#include "relay/push/gone_subscriptions.h"

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::relay {

Result<std::unique_ptr<GoneSubscriptions>> GoneSubscriptions::load(std::string path,
                                                                   std::size_t max) {
    auto text = readFileIfExists(path);
    if (!text) return Error{"gone subscriptions: " + text.message()};
    std::unique_ptr<GoneSubscriptions> g(new GoneSubscriptions(std::move(path), max));
    if (*text) {
        std::string_view rest = **text;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = trimSpace(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.empty()) continue;
            ++g->fileLines_;
            g->insertLocked(std::string(line));
        }
    }
    return g;
}

void GoneSubscriptions::insertLocked(const std::string& hash) {
    if (max_ == 0 || !known_.insert(hash).second) return;
    order_.push_back(hash);
    while (order_.size() > max_) {
        known_.erase(order_.front());
        order_.pop_front();
    }
}

bool GoneSubscriptions::contains(const std::string& hash) const {
    std::lock_guard lock(mu_);
    return known_.contains(hash);
}

bool GoneSubscriptions::add(const std::string& hash) {
    std::lock_guard lock(mu_);
    if (known_.contains(hash)) return false;
    insertLocked(hash);
    pending_.push_back(hash);
    return true;
}

bool GoneSubscriptions::unwritten() const {
    std::lock_guard lock(mu_);
    return !pending_.empty();
}

std::size_t GoneSubscriptions::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

Status GoneSubscriptions::flush() {
    std::lock_guard file(fileMu_);
    std::string text;
    bool rewrite = false;
    std::size_t lines = 0;
    {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return {};
        rewrite = fileLines_ + pending_.size() > 2 * max_;
        if (rewrite) {
            for (const auto& h : order_)
                text += h + "\n";
            lines = order_.size();
        } else {
            for (const auto& h : pending_)
                text += h + "\n";
            lines = fileLines_ + pending_.size();
        }
        pending_.clear();
    }
    Status written = rewrite ? writeFileAtomic(path_, text, 0600) : appendFile(path_, text, 0600);
    if (written) {
        std::lock_guard lock(mu_);
        fileLines_ = lines;
    }
    return written;
}

}  // namespace ostrel::relay
