// A phone's connection to a room: a client number for the life of the connection, its binary
// messages forwarded to the room's daemon with that number in front, and "left" when it goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "relay/rooms/conn.h"
#include "relay/rooms/context.h"

namespace ostrel::relay {

// Runs the connection of a phone (after the WebSocket handshake) until it ends.
boost::asio::awaitable<void> servePhone(RelayContext& ctx, std::shared_ptr<RelayConn> conn,
                                        std::string room);

}  // namespace ostrel::relay
