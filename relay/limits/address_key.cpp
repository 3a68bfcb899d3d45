#include "relay/limits/address_key.h"

#include <algorithm>

namespace ostrel::relay {

namespace ip = boost::asio::ip;

ip::address plainAddress(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

ip::address maskedAddress(const ip::address& a, unsigned bits) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        for (unsigned i = 0; i < b.size(); ++i) {
            unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
            b[i] &= static_cast<unsigned char>(0xff00u >> keep);
        }
        return ip::address_v4(b);
    }
    auto b = a.to_v6().to_bytes();
    for (unsigned i = 0; i < b.size(); ++i) {
        unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
        b[i] &= static_cast<unsigned char>(0xff00u >> keep);
    }
    return ip::address_v6(b);
}

std::string limitKey(const ip::address& address) {
    const ip::address a = plainAddress(address);
    if (a.is_v4()) return a.to_string();
    return maskedAddress(a, 64).to_string() + "/64";
}

}  // namespace ostrel::relay
