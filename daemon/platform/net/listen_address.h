// The "host:port" a listener is given on the command line, read before anything listens: a port
// that is not a number from 0 to 65535, or a host that is neither an address nor a host name,
// is refused here instead of being cut down to some other port or left to the resolver.
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

struct ListenAddress {
    // Empty for every interface; an IPv6 address without its brackets.
    std::string host;
    // 0 lets the system pick a free port.
    unsigned port = 0;
};

// Reads "HOST:PORT", "[IPV6]:PORT" or ":PORT". HOST is an IPv4 address in dotted form, an IPv6
// address in brackets, or a host name (letters, digits and hyphens in dot-separated labels).
// Errors read "missing port in address", "invalid port", "port out of range" or "invalid host".
Result<ListenAddress> parseListenAddress(std::string_view address);

}  // namespace ostrel
