#include "daemon/platform/base/constant_time.h"

#include <cstdint>

namespace ostrel {

namespace {

bool sameBytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           sameBytes(reinterpret_cast<const unsigned char*>(a.data()),
                     reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

}  // namespace ostrel
