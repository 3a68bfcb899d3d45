#include "fuzz/fuzz_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ostrel::fuzz {

namespace {

std::string makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const std::string empty = pattern + "/no-programs";
    std::filesystem::create_directories(pattern + "/tmux");
    std::filesystem::create_directories(empty);
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("TMUX_TMPDIR", (pattern + "/tmux").c_str(), 1);
    ::setenv("PATH", empty.c_str(), 1);
    static const std::string removeAtExit = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(removeAtExit, ec);
    });
    return pattern;
}

}  // namespace

const std::string& fuzzHome() {
    static const std::string home = makeHome();
    return home;
}

void propertyFailed(std::string_view what) {
    std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

std::string_view FuzzInput::take(std::size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string_view piece(data_ + pos_, n);
    pos_ += n;
    return piece;
}

}  // namespace ostrel::fuzz
