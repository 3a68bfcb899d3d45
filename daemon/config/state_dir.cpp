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
    // Only a missing file or one of white space is made anew. A file that is there but cannot be
    // read now (no descriptor left, no access) is an error: a new token would lock out every
    // client and installed hook that holds the old one.
    auto content = readFileIfExists(file);
    if (!content) return content.error();
    if (*content) {
        std::string_view t = trimSpace(**content);
        if (!t.empty()) return std::string(t);
    }
    if (Status st = mkdirAll(dir, kStateDirMode); !st) return Error{st.message()};
    auto rnd = secureRandom(8);
    if (!rnd) return rnd.error();
    std::string token = hexLower(*rnd);
    // Written whole through a temporary file: a kill or a full disk leaves the old file or the
    // new one, never an empty file that the next start would replace with yet another token.
    if (Status st = writeFileAtomic(file, token + "\n", kStateFileMode); !st) {
        return Error{st.message()};
    }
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
