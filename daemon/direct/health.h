// /health: an unauthenticated status probe for any method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "daemon/platform/net/http_server.h"

namespace ostrel {

// The body: {"app":"ostrel-daemon","name":NAME,"session":SESSION} and a line feed.
std::string healthBody();

boost::asio::awaitable<void> handleHealth(HttpExchange& ex);

}  // namespace ostrel
