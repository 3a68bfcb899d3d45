#include "daemon/platform/net/network_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

// Interfaces that bridge containers, virtual machines or a VPN: their addresses are seldom the
// ones a phone on the same Wi-Fi reaches.
bool isVirtualInterface(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kPrefixes{
        "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "tailscale", "utun", "tun"};
    for (std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Lower is better: private networks, then other addresses, then link-local ones (never chosen).
int addressRank(std::uint32_t ip) {
    const bool privateNet =
        (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
    const bool linkLocal = (ip >> 16) == ((169u << 8) | 254u);
    const bool sharedNet = (ip >> 22) == ((100u << 2) | 1u);  // 100.64/10, carrier and VPN
    if (linkLocal) return -1;
    if (privateNet) return 0;
    if (sharedNet) return 2;
    return 1;
}

}  // namespace

std::optional<std::string> localNetworkHost() {
    if (const char* set = std::getenv(kPhoneHostVariable); set && *set) return std::string(set);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> best;
    int bestRank = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = a->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const std::uint32_t ip = ntohl(in->sin_addr.s_addr);
        if ((ip >> 24) == 127) continue;
        int rank = addressRank(ip);
        if (rank < 0) continue;
        if (a->ifa_name && isVirtualInterface(a->ifa_name)) rank += 3;
        if (best && rank >= bestRank) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        best = text;
        bestRank = rank;
    }
    ::freeifaddrs(list);
    return best;
}

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (boost::algorithm::iequals(host, "localhost") ||
        boost::algorithm::iends_with(host, ".localhost")) {
        return true;
    }
    in_addr v4{};
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

namespace {

bool isInternalV4(std::uint32_t a) {
    auto in = [a](std::uint32_t net, int bits) {
        return (a >> (32 - bits)) == (net >> (32 - bits));
    };
    return in(0x00000000, 8) ||   // 0/8, "this network"
           in(0x7F000000, 8) ||   // 127/8
           in(0x0A000000, 8) ||   // 10/8
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16) ||  // 192.168/16
           in(0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
           in(0xA9FE0000, 16);    // 169.254/16
}

// The IPv4 address inside a v4-mapped IPv6 address.
std::optional<std::uint32_t> mappedV4(const in6_addr& a) {
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ntohl(v4);
}

std::string v4Text(std::uint32_t hostOrder) {
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string v6Text(const in6_addr& a) {
    if (auto v4 = mappedV4(a)) return v4Text(*v4);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

bool isInternalAddress(const sockaddr* addr) {
    if (addr == nullptr) return true;
    if (addr->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        return isInternalV4(ntohl(in.sin_addr.s_addr));
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, addr, sizeof in);
        const in6_addr& a = in.sin6_addr;
        if (auto v4 = mappedV4(a)) return isInternalV4(*v4);
        return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) ||
               IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a) ||
               (a.s6_addr[0] & 0xFE) == 0xFC;  // fc00::/7, unique local
    }
    return true;
}

std::optional<AddressAndPort> addressAndPort(const sockaddr* addr) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        return AddressAndPort{v4Text(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, addr, sizeof in);
        return AddressAndPort{v6Text(in.sin6_addr), ntohs(in.sin6_port)};
    }
    return std::nullopt;
}

std::optional<std::string> canonicalAddress(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4Text(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6Text(v6);
    return std::nullopt;
}

bool isWildcardHost(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

}  // namespace ostrel
