#include "tools/phone/terminal_mode.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::phone {

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

std::optional<WindowSize> windowSize(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        return std::nullopt;
    }
    return WindowSize{ws.ws_col, ws.ws_row};
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Result<std::unique_ptr<RawMode>> RawMode::enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
        return Error{std::string("tcgetattr: ") + std::strerror(errno)};
    termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
        return Error{std::string("tcsetattr: ") + std::strerror(errno)};
    }
    return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

RawMode::~RawMode() {
    ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

}  // namespace ostrel::phone
