#include "daemon/platform/json.h"

#include <limits>
#include <sstream>

namespace ostrel {

namespace {

// Escapes the characters that the peers expect escaped. They can only occur inside strings of
// the dumped text, so a plain pass over the bytes is exact.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string jsonDump(const Json& value) {
    return escapeHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string jsonDumpIndented(const nlohmann::json& value, int indent) {
    return escapeHtml(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Json> jsonParse(std::string_view text) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<Json> jsonParseFirst(std::string_view text) {
    std::istringstream in{std::string(text)};
    Json v;
    try {
        in >> v;  // reads one value and leaves the rest of the stream unread
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return v;
}

Result<nlohmann::json> jsonParseSorted(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at ...": the bracketed part only names
        // the library's exception class.
        std::string_view msg = e.what();
        if (!msg.empty() && msg.front() == '[') {
            if (auto end = msg.find("] "); end != std::string_view::npos)
                msg.remove_prefix(end + 2);
        }
        return Error{std::string(msg)};
    }
}

const Json* jsonMember(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (equalFold(it.key(), name)) found = &it.value();
    }
    return found;
}

bool jsonReadString(const Json& obj, std::string_view name, std::string& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

bool jsonReadUint(const Json& obj, std::string_view name, std::uint64_t max, std::uint64_t& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (m->is_number_unsigned()) {
        auto v = m->get<std::uint64_t>();
        if (v > max) return false;
        out = v;
        return true;
    }
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) return false;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    return false;
}

bool jsonReadInt64(const Json& obj, std::string_view name, std::int64_t& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (m->is_number_unsigned()) {
        auto v = m->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (m->is_number_integer()) {
        out = m->get<std::int64_t>();
        return true;
    }
    return false;
}

bool jsonReadBool(const Json& obj, std::string_view name, bool& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_boolean()) return false;
    out = m->get<bool>();
    return true;
}

}  // namespace ostrel
