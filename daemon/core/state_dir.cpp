#include "daemon/core/state_dir.h"

#include <optional>

#include "daemon/platform/encoding.h"
#include "daemon/platform/fs.h"
#include "daemon/platform/random.h"

namespace ostrel {

StateDir ostrelDir() {
    auto home = homeDir();
    if (!home) return StateDir{"", home.error()};
    std::string dir = joinPath(*home, ".ostrel");
    return StateDir{dir, mkdirAll(dir, kStateDirMode)};
}

namespace {

Result<std::string> loadOrCreateSecret(const char* name) {
    auto home = homeDir();
    if (!home) return home.error();
    std::string dir = joinPath(*home, ".ostrel");
    std::string file = joinPath(dir, name);
    if (auto content = readFile(file)) {
        std::string_view t = trimSpace(*content);
        if (!t.empty()) return std::string(t);
    }
    if (Status st = mkdirAll(dir, kStateDirMode); !st) return Error{st.message()};
    auto rnd = secureRandom(8);
    if (!rnd) return rnd.error();
    std::string token = hexLower(*rnd);
    if (Status st = writeFile(file, token + "\n", kStateFileMode); !st) return Error{st.message()};
    return token;
}

}  // namespace

Result<std::string> loadOrCreateToken() {
    return loadOrCreateSecret("token");
}

Result<std::string> loadOrCreateHookToken() {
    return loadOrCreateSecret("hook-token");
}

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

bool tokenOK(std::string_view target, const std::string& token) {
    std::string candidate = queryValue(target, "token");
    if (candidate.size() != token.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        acc |= static_cast<unsigned char>(candidate[i] ^ token[i]);
    }
    return acc == 0 && !token.empty();
}

}  // namespace ostrel
