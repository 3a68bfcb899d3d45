// Addresses as the limits count them: an IPv4-mapped IPv6 address is its IPv4 address, and an
// IPv6 client is its /64 network.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace ostrel::relay {

// An IPv4-mapped IPv6 address as its IPv4 address; any other unchanged.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// The address with every bit past the first `bits` cleared.
boost::asio::ip::address maskedAddress(const boost::asio::ip::address& address, unsigned bits);

// The key of an address's limits: an IPv4 address itself, an IPv6 address's /64 network, which
// one subscriber usually holds whole.
std::string limitKey(const boost::asio::ip::address& address);

}  // namespace ostrel::relay
