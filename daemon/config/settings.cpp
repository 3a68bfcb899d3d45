#include "daemon/config/settings.h"

#include "daemon/platform/os/fs.h"
#include "daemon/platform/os/process.h"
#include "daemon/platform/os/this_process.h"

namespace ostrel {

namespace {
Settings gSettings;
std::string gActiveToken;
std::string gActiveHookToken;
}  // namespace

const Settings& settings() {
    return gSettings;
}
Settings& mutableSettings() {
    return gSettings;
}

const std::string& activeToken() {
    return gActiveToken;
}
void setActiveToken(std::string token) {
    gActiveToken = std::move(token);
}

const std::string& activeHookToken() {
    return gActiveHookToken;
}
void setActiveHookToken(std::string token) {
    gActiveHookToken = std::move(token);
}

std::string defaultMachineName() {
    auto host = hostName();
    if (!host) return "mac";
    return *host;
}

Result<std::string> tmuxPath() {
    if (auto p = lookPath("tmux")) return *p;
    if (auto home = homeDir()) {
        std::string local = joinPath(*home, ".local/bin/tmux");
        if (pathExists(local)) return local;
    }
    return Error{"tmux not found on PATH or in ~/.local/bin"};
}

}  // namespace ostrel
