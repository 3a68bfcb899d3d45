// Whose request it is: the TCP peer's address, or, when that peer is a proxy the operator trusts
// (--trust-proxy), the client address its X-Forwarded-For header names. The address decides the
// per-address limits and is what the log lines show after "from".
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"
#include "relay/limits/address_key.h"

namespace ostrel::relay {

// The address ranges (CIDR) of trusted proxies, IPv4 and IPv6.
class TrustedProxies {
  public:
    // Entries "ADDR/BITS" or "ADDR" (a single address), comma-separated; an error names a bad one.
    Status add(std::string_view entries);
    bool contains(const boost::asio::ip::address& address) const;
    bool empty() const { return ranges_.empty(); }

  private:
    struct Range {
        boost::asio::ip::address base;  // with the bits past the prefix cleared
        unsigned bits = 0;
    };
    std::vector<Range> ranges_;
};

// The client's address for a request from `peer` carrying the X-Forwarded-For values
// `forwardedFor` (all of the header's lines, in order). From an untrusted peer the header is
// ignored; from a trusted one the client is the right-most listed address that is not itself a
// trusted proxy. An entry that is no address ends the search at the hop that wrote it, and a list
// of trusted proxies alone names its left-most one.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer,
                                       const std::vector<std::string_view>& forwardedFor,
                                       const TrustedProxies& proxies);

}  // namespace ostrel::relay
