// Which address other machines on the local network use to reach this one, for the addresses a
// phone is shown when the relay runs on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Whether a listening host means every interface: empty, "0.0.0.0", "::" or "[::]".
bool isWildcardHost(std::string_view host);

}  // namespace ostrel
