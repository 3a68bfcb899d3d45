// /ws: bridges one terminal client to the default tmux session through a pseudo-terminal.
// Binary messages carry terminal bytes both ways; text messages from the client are control
// messages, of which only "resize" is acted on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "daemon/platform/net/http_server.h"

namespace ostrel {

constexpr std::size_t kWebSocketBufferBytes = 4096;

// The initial size from a query value: a decimal integer of at least 1, else the default.
// Values above 65535 do not fit the terminal's 16-bit size and are clamped to 65535.
std::uint16_t sizeFromQuery(std::string_view value, std::uint16_t fallback);

boost::asio::awaitable<void> handleWS(HttpExchange& ex);

}  // namespace ostrel
