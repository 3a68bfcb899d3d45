// The Web Push subscriptions that a push service reported gone, by the hex SHA-256 of their
// endpoints, so that they are never posted to again, also after a restart. The newest entries
// are kept, up to a bound, the oldest forgotten first. The file holds one entry a line, oldest
// first: new entries are appended in batches, and the file is rewritten with only the kept ones
// once it has grown to twice the bound. Delivery threads look entries up and add them without
// waiting for the file; one writer at a time calls flush().
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel::relay {

class GoneSubscriptions {
  public:
    // Reads the file, when there is one, keeping its newest `max` entries; an unreadable file is
    // an error.
    static Result<std::unique_ptr<GoneSubscriptions>> load(std::string path, std::size_t max);

    bool contains(const std::string& hash) const;
    // Remembers an entry (forgetting the oldest one past the bound); false when it was known.
    bool add(const std::string& hash);
    // Whether entries wait for flush().
    bool unwritten() const;
    // Writes what was added since the last flush: appended in one write, or, when the file would
    // grow past twice the bound, the whole kept list in place of the file.
    Status flush();

    std::size_t size() const;

  private:
    GoneSubscriptions(std::string path, std::size_t max) : path_(std::move(path)), max_(max) {}
    void insertLocked(const std::string& hash);

    const std::string path_;
    const std::size_t max_;
    std::mutex fileMu_;  // one flush at a time; taken before mu_
    mutable std::mutex mu_;
    std::unordered_set<std::string> known_;
    std::deque<std::string> order_;     // oldest first
    std::vector<std::string> pending_;  // added, not written yet
    std::size_t fileLines_ = 0;         // entries in the file, kept or not
};

}  // namespace ostrel::relay
