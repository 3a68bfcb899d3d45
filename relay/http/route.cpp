#include "relay/http/route.h"

#include "daemon/platform/base/query.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace {

constexpr std::string_view kRoomPrefix = "/room/";
constexpr std::string_view kPushPrefix = "/push/";

std::string collapseSlashes(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

}  // namespace

Route routeRequest(std::string_view target) {
    Route route;
    route.path = collapseSlashes(target.substr(0, target.find('?')));
    std::string_view p = route.path;
    if (p.starts_with(kRoomPrefix) && validRoomName(p.substr(kRoomPrefix.size()))) {
        route.kind = RouteKind::room;
        route.room = p.substr(kRoomPrefix.size());
        route.role = queryValue(target, "role");
    } else if (p.starts_with(kPushPrefix) && validRoomName(p.substr(kPushPrefix.size()))) {
        route.kind = RouteKind::push;
        route.room = p.substr(kPushPrefix.size());
    }
    return route;
}

}  // namespace ostrel::relay
