// Byte strings: keys, nonces, frames and other binary values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string toString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
// `a` followed by `b`.
inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Appends an unsigned integer in big-endian order, as every integer in a binary frame is written,
// to a byte container: Bytes, or a std::string that carries a binary message.
template <class ByteContainer>
void putBigEndian(ByteContainer& out, std::uint64_t v, int width) {
    using Byte = typename ByteContainer::value_type;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(v >> (8 * i))));
}
inline std::uint64_t getBigEndian(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace ostrel
