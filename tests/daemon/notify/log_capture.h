// Captures the daemon's log (standard error) of code running in the test process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/test_env.h"

namespace ostrel::test {

class LogCapture {
  public:
    explicit LogCapture(const std::string& dir) : path_(dir + "/captured-log") {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard error");
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~LogCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return slurp(path_); }
    // The captured lines without their date and time ("YYYY/MM/DD HH:MM:SS ").
    std::string messages() const {
        constexpr std::size_t kPrefix = 20;
        std::string all = text(), out;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            end = end == std::string::npos ? all.size() : end + 1;
            out += all.substr(std::min(start + kPrefix, end), end - std::min(start + kPrefix, end));
            start = end;
        }
        return out;
    }
    bool waitFor(const std::string& needle, double seconds = 10.0) const {
        return eventually([&] { return text().find(needle) != std::string::npos; }, seconds);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace ostrel::test
