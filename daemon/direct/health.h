// /health: an unauthenticated status probe for any method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "daemon/platform/net/http_server.h"

namespace ostrel {

boost::asio::awaitable<void> handleHealth(HttpExchange& ex);

}  // namespace ostrel
