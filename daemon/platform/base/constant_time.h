// Comparing secrets: equality of two byte strings in a time that depends only on their lengths,
// never on where they differ, so that a guess cannot be improved byte by byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel {

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
    return constantTimeEqual(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace ostrel
