// What every fuzz target shares: a private home for the state files the code under test reads
// and writes, and a reader that takes a fuzzer's bytes apart into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::fuzz {

// Points HOME and TMUX_TMPDIR at a fresh temporary directory (removed at exit) and PATH at an
// empty directory, so that nothing the code under test starts can be found. Returns the
// directory; later calls return the same one.
const std::string& fuzzHome();

// Stops the process with a message when a property of the code under test does not hold; the
// fuzzer reports it like a crash, with the input that caused it.
[[noreturn]] void propertyFailed(std::string_view what);

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : static_cast<std::uint8_t>(data_[pos_++]); }
    // Up to `n` bytes (fewer at the end).
    std::string_view take(std::size_t n);
    std::string_view rest() { return take(size_ - pos_); }

  private:
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace ostrel::fuzz
