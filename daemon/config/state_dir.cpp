#include "daemon/config/state_dir.h"

#include <optional>

#include "daemon/platform/encoding.h"
#include "daemon/platform/fs.h"
#include "daemon/platform/query.h"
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
