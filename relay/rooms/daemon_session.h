// A daemon's connection to its room: the challenge and its answer, then the forwarding of the
// daemon's binary messages to the phones they name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "relay/rooms/conn.h"
#include "relay/rooms/context.h"

namespace ostrel::relay {

// The daemon must answer the challenge within this time.
constexpr std::chrono::seconds kAuthTimeout{10};
// A phone whose queue stays full this long while its daemon has more for it is closed.
constexpr std::chrono::seconds kSlowPhoneGrace{5};

// Runs the connection of a daemon (after the WebSocket handshake) until it ends.
boost::asio::awaitable<void> serveDaemon(RelayContext& ctx, std::shared_ptr<RelayConn> conn,
                                         std::string room);

}  // namespace ostrel::relay
