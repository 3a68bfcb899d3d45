// Pieces shared by the catalogue's detail texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ostrel {

// Joins the parts of a detail text: space, middle dot (U+00B7), space.
inline constexpr std::string_view kDetailSeparator = " \u00b7 ";

// now - then, saturated at the limits of the clock's duration instead of overflowing, so a
// timestamp centuries away still gives an age ("just now" or the largest number of days).
std::chrono::system_clock::duration elapsedSince(std::chrono::system_clock::time_point now,
                                                 std::chrono::system_clock::time_point then);

// The same for an instant given in whole seconds since the Unix epoch.
std::chrono::system_clock::duration elapsedSinceUnix(std::chrono::system_clock::time_point now,
                                                     std::int64_t unixSeconds);

}  // namespace ostrel
