// The request target of /ws: the token check and the initial terminal size from the query.
#include <cstdint>
#include <string>

#include "daemon/config/state_dir.h"
#include "daemon/direct/ws_bridge.h"
#include "daemon/platform/base/query.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    const std::string token = "0123456789abcdef0123456789abcdef";
    (void)ostrel::tokenOK(target, token);
    const std::uint16_t cols = ostrel::sizeFromQuery(ostrel::queryValue(target, "cols"), 80);
    const std::uint16_t rows = ostrel::sizeFromQuery(ostrel::queryValue(target, "rows"), 24);
    if (cols == 0 || rows == 0) ostrel::fuzz::propertyFailed("a terminal size of zero");
    return 0;
}
