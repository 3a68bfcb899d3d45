#include "daemon/platform/net/socket.h"

namespace ostrel {

using boost::asio::ip::tcp;

void setNoDelay(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
}

std::string endpointText(const tcp::endpoint& ep) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

}  // namespace ostrel
