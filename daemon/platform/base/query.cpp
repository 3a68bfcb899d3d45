#include "daemon/platform/base/query.h"

#include <optional>

namespace ostrel {

namespace {

int unhexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = unhexDigit(s[i + 1]);
            int lo = unhexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        int hi = unhexDigit(path[i + 1]), lo = unhexDigit(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::string queryValue(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A pair holding ";" is not valid in a query and is skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::string_view key = pair, value;
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
            key = pair.substr(0, eq);
            value = pair.substr(eq + 1);
        }
        auto k = percentDecode(key);
        if (!k) continue;
        auto v = percentDecode(value);
        if (!v) continue;
        if (*k == name) return *v;
    }
    return "";
}

}  // namespace ostrel
