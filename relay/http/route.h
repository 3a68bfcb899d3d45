// What a request's target names on the relay: a room's WebSocket (with the role asked for), a
// room's push endpoint, or neither (then perhaps a file of the browser client, by its path).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::relay {

enum class RouteKind { room, push, none };

struct Route {
    RouteKind kind = RouteKind::none;
    std::string room;  // a valid room name for room and push
    std::string role;  // the "role" query value for room: "daemon", "client" or anything sent
    std::string path;  // the path without the query, runs of slashes as one
};

// Runs of slashes in the path count as one, so a base URL that ends with "/" still works.
Route routeRequest(std::string_view target);

}  // namespace ostrel::relay
