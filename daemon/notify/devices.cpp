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

namespace {

// Every token of the file, oldest first. Called with devicesLock() held.
std::vector<std::string> readAllTokens(const std::string& path) {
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

}  // namespace

std::vector<std::string> loadDeviceTokens() {
    const std::string path = devicesPath();
    std::lock_guard<std::mutex> lock(devicesLock());
    auto tokens = readAllTokens(path);
    // A file written before the number was bounded is read as if it had been pruned.
    if (tokens.size() > kMaxDeviceTokens)
        tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(kMaxDeviceTokens));
    return tokens;
}

Status addDeviceToken(std::string_view token) {
    std::string tok(trimSpace(token));
    if (tok.empty()) return {};
    if (tok.size() > kMaxDeviceTokenBytes) {
        return Error{"device token longer than " + std::to_string(kMaxDeviceTokenBytes) + " bytes"};
    }
    const std::string path = devicesPath();
    std::lock_guard<std::mutex> lock(devicesLock());
    auto stored = readAllTokens(path);
    if (std::find(stored.begin(), stored.end(), tok) != stored.end()) return {};

    if (stored.size() + 1 <= kMaxDeviceTokens) {
        // All or nothing: a full disk must not leave a part of the token as a line of its own.
        Status st = appendFileAtomic(path, tok + "\n", kStateFileMode);
        if (st) logLine("registered push device " + tok.substr(0, kLoggedTokenBytes) + "…");
        return st;
    }
    // Past the bound: the file is rewritten whole with the newest tokens, this one last.
    const std::size_t dropped = stored.size() + 1 - kMaxDeviceTokens;
    std::string text;
    for (std::size_t i = dropped; i < stored.size(); ++i)
        text += stored[i] + "\n";
    text += tok + "\n";
    Status st = writeFileAtomic(path, text, kStateFileMode);
    if (!st) return st;
    logLine("registered push device " + tok.substr(0, kLoggedTokenBytes) + "…");
    logLine("dropped the " + std::to_string(dropped) + " oldest push device" +
            (dropped == 1 ? "" : "s") + " (at most " + std::to_string(kMaxDeviceTokens) +
            " are kept)");
    return st;
}

}  // namespace ostrel
