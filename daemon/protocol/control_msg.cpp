#include "daemon/protocol/control_msg.h"

#include "daemon/platform/base/json.h"

namespace ostrel {

std::optional<controlMsg> decodeControlMsg(std::string_view text) {
    auto v = jsonParse(text);
    if (!v || !v->is_object()) return std::nullopt;
    controlMsg m;
    std::uint64_t cols = 0, rows = 0;
    if (!jsonReadString(*v, "type", m.Type) || !jsonReadUint(*v, "cols", 0xFFFF, cols) ||
        !jsonReadUint(*v, "rows", 0xFFFF, rows) || !jsonReadString(*v, "target", m.Target)) {
        return std::nullopt;
    }
    m.Cols = static_cast<std::uint16_t>(cols);
    m.Rows = static_cast<std::uint16_t>(rows);
    return m;
}

}  // namespace ostrel
