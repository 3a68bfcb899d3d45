// The request target of any request to the relay server: which room or push endpoint it names,
// and otherwise which file of the browser client it may be served. The site is a directory with
// a page, a nested file, a hidden file, symbolic links out of it and one to its hidden file;
// nothing outside the directory, nothing hidden and nothing but a regular file may ever be served.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz/fuzz_env.h"
#include "relay/http/route.h"
#include "relay/http/static_site.h"
#include "relay/rooms/room_wire.h"

namespace {

constexpr std::string_view kSecret = "outside the site";

const ostrel::relay::StaticSite& site() {
    static const ostrel::relay::StaticSite s = [] {
        const std::string home = ostrel::fuzz::fuzzHome();
        const std::string root = home + "/site";
        std::filesystem::create_directories(root + "/assets");
        std::ofstream(root + "/index.html") << "<!doctype html>";
        std::ofstream(root + "/assets/app.js") << "1";
        std::ofstream(root + "/.hidden") << kSecret;
        std::ofstream(home + "/secret.txt") << kSecret;
        std::filesystem::create_symlink(home + "/secret.txt", root + "/link.txt");
        std::filesystem::create_symlink(root + "/.hidden", root + "/peek.txt");
        std::filesystem::create_directory_symlink(home, root + "/up");
        auto opened = ostrel::relay::StaticSite::open(root);
        if (!opened) ostrel::fuzz::propertyFailed("site: " + opened.message());
        return std::move(*opened);
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view target(reinterpret_cast<const char*>(data), size);
    auto route = ostrel::relay::routeRequest(target);
    if (route.kind != ostrel::relay::RouteKind::none) {
        if (!ostrel::relay::validRoomName(route.room)) {
            ostrel::fuzz::propertyFailed("a route to an invalid room name");
        }
        return 0;
    }
    if (auto file = site().find(route.path); file && file->body == kSecret) {
        ostrel::fuzz::propertyFailed("a file outside the site or a hidden one was served");
    }
    return 0;
}
