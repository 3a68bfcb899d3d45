// The phone's own terminal: whether a descriptor is one, its window size, and raw mode.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel::phone {

bool isTerminal(int fd);

struct WindowSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
// The window size of the terminal on `fd`; nothing when it is not a terminal or reports 0.
std::optional<WindowSize> windowSize(int fd);

// Writes all of `data` to a descriptor (blocking); false when it cannot.
bool writeAll(int fd, std::string_view data);

// Raw mode on a terminal for as long as the object lives; the earlier mode is restored when it
// goes, whatever way the program leaves the attach.
class RawMode {
  public:
    static Result<std::unique_ptr<RawMode>> enter(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

  private:
    RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    int fd_;
    termios saved_;
};

}  // namespace ostrel::phone
