#include "daemon/app/install_hooks_command.h"

#include <cstdio>

#include "daemon/config/state_dir.h"
#include "daemon/notify/hook_misses.h"
#include "daemon/notify/install_hooks.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

Status installHooks(unsigned port) {
    auto home = homeDir();
    if (!home) return home.error();
    const std::string dir = joinPath(*home, ".claude");
    const std::string path = joinPath(dir, "settings.json");

    nlohmann::json doc = nlohmann::json::object();
    if (auto content = readFile(path)) {
        auto parsed = parseSettingsDocument(*content);
        if (!parsed) return Error{path + " is not valid JSON: " + parsed.message()};
        doc = std::move(*parsed);
    } else if (pathExists(path)) {
        // An existing file that cannot be read is never replaced by one holding only our hooks.
        return content.error();
    }

    // The command carries the hook token, which opens /hook only: the settings file and curl's
    // command line are readable by others, so the connection token never goes there.
    auto token = loadOrCreateHookToken();
    if (!token) return Error{"hook token setup failed: " + token.message()};
    doc = withOstrelHooks(std::move(doc), hookCommand(*token, port, hookMissesPath()));

    if (Status st = mkdirAll(dir, kSettingsDirMode); !st) return st;
    // A settings file that is a symbolic link is replaced at the place it points to, so the link
    // stays a link.
    std::string target = path;
    if (auto real = realPath(path)) target = *real;
    if (Status st = writeFileAtomic(target, jsonDumpIndented(doc, 2) + "\n", kSettingsFileMode);
        !st) {
        return st;
    }
    std::printf("Installed Ostrel hooks (Notification, Stop) in %s\n", path.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace ostrel
