#include "daemon/platform/base/random.h"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel {

Result<Bytes> secureRandom(std::size_t n) {
    Bytes out(n);
    // getentropy serves at most 256 bytes per call.
    for (std::size_t off = 0; off < n;) {
        std::size_t chunk = std::min<std::size_t>(256, n - off);
        if (::getentropy(out.data() + off, chunk) != 0) {
            return Error{std::string("secure random source: ") + std::strerror(errno)};
        }
        off += chunk;
    }
    return out;
}

}  // namespace ostrel
