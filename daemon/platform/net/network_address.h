// Which address other machines on the local network use to reach this one, for the addresses a
// phone is shown when the relay runs on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace ostrel {

// The environment variable that names the host a phone uses to reach this computer (a name or an
// address); it replaces the address found on the network interfaces.
inline constexpr const char* kPhoneHostVariable = "OSTREL_PHONE_HOST";

// The host phones use to reach this computer: $OSTREL_PHONE_HOST when set and not empty, else the
// IPv4 address of an interface that is up and not loopback, preferring private networks
// (192.168/16, 10/8, 172.16/12) on physical interfaces over other addresses, and those over
// container and VPN bridges; nothing when there is none.
std::optional<std::string> localNetworkHost();

// Whether a URL host names this computer's loopback interface only: "localhost" (and names below
// it), 127.0.0.0/8, ::1.
bool isLoopbackHost(std::string_view host);

// Whether an address reaches this computer or a private network rather than the internet:
// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7), link-local
// (169.254/16, fe80::/10) or unspecified (0/8, ::); an IPv4 address written as IPv6
// (::ffff:a.b.c.d) counts as the IPv4 one. Anything but IPv4 and IPv6 counts as internal.
bool isInternalAddress(const sockaddr* addr);

// An IP address in one spelling, "127.0.0.1" or "::1" (an IPv4 address written as IPv6 in its
// IPv4 form), with its port; nothing for what is not IPv4 or IPv6.
struct AddressAndPort {
    std::string address;
    unsigned short port = 0;
};
std::optional<AddressAndPort> addressAndPort(const sockaddr* addr);
// The same spelling of an IP literal (without brackets); nothing when `host` is not one.
std::optional<std::string> canonicalAddress(std::string_view host);

// Whether a listening host means every interface: empty, "0.0.0.0", "::" or "[::]".
bool isWildcardHost(std::string_view host);

}  // namespace ostrel
