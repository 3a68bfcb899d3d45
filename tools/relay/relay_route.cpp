#include "tools/relay/relay_route.h"

#include "daemon/platform/query.h"
#include "tools/relay/relay_wire.h"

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
    const std::string path = collapseSlashes(target.substr(0, target.find('?')));
    std::string_view p = path;
    if (p.starts_with(kRoomPrefix) && validRoomName(p.substr(kRoomPrefix.size()))) {
        return Route{RouteKind::room, std::string(p.substr(kRoomPrefix.size())),
                     queryValue(target, "role")};
    }
    if (p.starts_with(kPushPrefix) && validRoomName(p.substr(kPushPrefix.size()))) {
        return Route{RouteKind::push, std::string(p.substr(kPushPrefix.size())), {}};
    }
    return {};
}

}  // namespace ostrel::relay
