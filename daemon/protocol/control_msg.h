// controlMsg: a terminal client's JSON control message ("type", "cols", "rows", "target").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct controlMsg {
    std::string Type;
    std::uint16_t Cols = 0;
    std::uint16_t Rows = 0;
    std::string Target;
};

// Decodes a control message; nothing when it is not a JSON object or a known member has a value
// of the wrong kind (a number for "type", a negative, fractional or too large "cols" or "rows").
std::optional<controlMsg> decodeControlMsg(std::string_view text);

}  // namespace ostrel
