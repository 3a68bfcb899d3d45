// The one version of every Ostrel program, set by the build (the project's version in CMake).
#pragma once

#include <cstdio>
#include <string_view>

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION is set by the build"
#endif

namespace ostrel {

inline constexpr const char* kOstrelVersion = OSTREL_VERSION;

// Whether the command line asks for the version: "--version" or "-version" as its first argument.
// Checked before the flags are parsed, so every other flag keeps the parser's rules.
inline bool asksForVersion(int argc, char** argv) {
    if (argc < 2) return false;
    std::string_view first = argv[1];
    return first == "--version" || first == "-version";
}

// Prints "PROGRAM VERSION" on standard output.
inline void printVersion(const char* program) {
    std::printf("%s %s\n", program, kOstrelVersion);
}

}  // namespace ostrel
