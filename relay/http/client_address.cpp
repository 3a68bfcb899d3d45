#include "relay/http/client_address.h"

#include <array>
#include <charconv>
#include <optional>

#include "daemon/platform/base/encoding.h"
#include "relay/limits/address_key.h"

namespace ostrel::relay {

namespace ip = boost::asio::ip;

namespace {

// The comma-separated parts of `s`, each without surrounding spaces.
std::vector<std::string_view> commaParts(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto comma = s.find(',');
        parts.push_back(trimSpace(s.substr(0, comma)));
        if (comma == std::string_view::npos) return parts;
        s.remove_prefix(comma + 1);
    }
}

// The address in an X-Forwarded-For entry: a bare address, "[V6]" or "[V6]:PORT", or
// "V4:PORT" (some proxies add the port).
std::optional<ip::address> entryAddress(std::string_view entry) {
    std::string text(entry);
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        text = text.substr(1, close - 1);
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        text = text.substr(0, colon);
    }
    boost::system::error_code ec;
    ip::address a = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return plainAddress(a);
}

}  // namespace

Status TrustedProxies::add(std::string_view entries) {
    for (std::string_view part : commaParts(entries)) {
        const std::string entry(part);
        if (entry.empty()) continue;
        const auto slash = entry.find('/');
        boost::system::error_code ec;
        ip::address base = ip::make_address(entry.substr(0, slash), ec);
        if (ec) return Error{"--trust-proxy: not an address or CIDR range: " + entry};
        base = plainAddress(base);
        const unsigned width = base.is_v4() ? 32 : 128;
        unsigned bits = width;
        if (slash != std::string::npos) {
            const std::string_view b = std::string_view(entry).substr(slash + 1);
            auto [end, err] = std::from_chars(b.data(), b.data() + b.size(), bits);
            if (b.empty() || err != std::errc{} || end != b.data() + b.size() || bits > width) {
                return Error{"--trust-proxy: not an address or CIDR range: " + entry};
            }
        }
        ranges_.push_back({maskedAddress(base, bits), bits});
    }
    return {};
}

bool TrustedProxies::contains(const ip::address& address) const {
    const ip::address a = plainAddress(address);
    for (const auto& r : ranges_) {
        if (r.base.is_v4() == a.is_v4() && maskedAddress(a, r.bits) == r.base) return true;
    }
    return false;
}

ip::address clientAddress(const ip::address& peer,
                          const std::vector<std::string_view>& forwardedFor,
                          const TrustedProxies& proxies) {
    ip::address client = plainAddress(peer);
    if (!proxies.contains(client)) return client;
    std::vector<std::string_view> hops;
    for (std::string_view line : forwardedFor) {
        for (std::string_view e : commaParts(line))
            hops.push_back(e);
    }
    // From the right: each trusted hop vouches for the entry before it.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        auto a = entryAddress(*it);
        if (!a) break;
        client = *a;
        if (!proxies.contains(client)) break;
    }
    return client;
}

}  // namespace ostrel::relay
