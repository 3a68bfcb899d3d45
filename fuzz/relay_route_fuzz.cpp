// The request target of any request to the relay server: which room or push endpoint it names.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_env.h"
#include "tools/relay/relay_route.h"
#include "tools/relay/relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view target(reinterpret_cast<const char*>(data), size);
    auto route = ostrel::relay::routeRequest(target);
    if (route.kind != ostrel::relay::RouteKind::none && !ostrel::relay::validRoomName(route.room)) {
        ostrel::fuzz::propertyFailed("a route to an invalid room name");
    }
    return 0;
}
