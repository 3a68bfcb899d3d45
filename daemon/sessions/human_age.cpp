#include <cstdint>
#include <limits>
#include <string>

#include "daemon/sessions/catalogue.h"
#include "daemon/sessions/detail_text.h"

namespace ostrel {

namespace {

using Duration = std::chrono::system_clock::duration;
using Rep = Duration::rep;

Duration saturate(__int128 ticks) {
    if (ticks > std::numeric_limits<Rep>::max()) return Duration::max();
    if (ticks < std::numeric_limits<Rep>::min()) return Duration::min();
    return Duration(static_cast<Rep>(ticks));
}

}  // namespace

Duration elapsedSince(std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point then) {
    return saturate(static_cast<__int128>(now.time_since_epoch().count()) -
                    then.time_since_epoch().count());
}

Duration elapsedSinceUnix(std::chrono::system_clock::time_point now, std::int64_t unixSeconds) {
    constexpr __int128 ticksPerSecond =
        std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
    return saturate(static_cast<__int128>(now.time_since_epoch().count()) -
                    static_cast<__int128>(unixSeconds) * ticksPerSecond);
}

std::string humanAge(std::chrono::system_clock::duration d) {
    using namespace std::chrono;
    if (d < seconds(60)) return "just now";
    if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m";
    if (d < hours(24)) return std::to_string(duration_cast<hours>(d).count()) + "h";
    return std::to_string(duration_cast<hours>(d).count() / 24) + "d";
}

}  // namespace ostrel
