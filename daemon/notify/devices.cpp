#include "daemon/notify/devices.h"

#include <algorithm>
#include <mutex>

#include "daemon/config/state_dir.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

namespace {

constexpr std::size_t kLoggedTokenBytes = 8;

// Serialises every read and append of the devices file. Registrations come from the relay
// connection's task, pushes from the push threads, so this is a real lock.
std::mutex& devicesLock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::string devicesPath() {
    return joinPath(ostrelDir().path, "devices");
}

std::vector<std::string> loadDeviceTokens() {
    const std::string path = devicesPath();
    std::lock_guard<std::mutex> lock(devicesLock());
    auto content = readFile(path);
    if (!content) return {};
    std::vector<std::string> tokens;
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty()) tokens.emplace_back(line);
    }
    return tokens;
}

Status addDeviceToken(std::string_view token) {
    std::string tok(trimSpace(token));
    if (tok.empty()) return {};
    auto stored = loadDeviceTokens();
    if (std::find(stored.begin(), stored.end(), tok) != stored.end()) return {};

    const std::string path = devicesPath();
    std::lock_guard<std::mutex> lock(devicesLock());
    // All or nothing: a full disk must not leave a part of the token as a line of its own.
    Status st = appendFileAtomic(path, tok + "\n", kStateFileMode);
    if (st) logLine("registered push device " + tok.substr(0, kLoggedTokenBytes) + "…");
    return st;
}

}  // namespace ostrel
