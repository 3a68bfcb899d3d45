// What every TCP socket here gets, listened for or dialled: TCP_NODELAY, and its address as text.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace ostrel {

// Sets TCP_NODELAY on a connected socket: every connection here carries keystrokes, which must not
// wait for the peer's delayed acknowledgement. A failure changes nothing else and is ignored.
void setNoDelay(boost::asio::ip::tcp::socket& socket);

// "host:port" of an endpoint, with IPv6 hosts in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace ostrel
