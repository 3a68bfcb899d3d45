// The `install-hooks` command: registers the hook command for the assistant's "Notification"
// and "Stop" events in ~/.claude/settings.json, keeping everything else the file holds.
#pragma once

#include "daemon/notify/install_hooks.h"
#include "daemon/platform/base/result.h"

namespace ostrel {

// Mode of the settings file (whether created or replaced) and of a directory created for it.
constexpr unsigned kSettingsFileMode = 0600;
constexpr unsigned kSettingsDirMode = 0755;

// Rewrites the settings file atomically (mode 0600) and prints where it did so. The hook command
// posts to 127.0.0.1 at `port`, the port of the daemon's local listener. A file that is
// not a JSON object (the literal null aside, which holds nothing) fails with "PATH is not valid
// JSON: ..." and stays as it is, as does a file that exists but cannot be read.
Status installHooks(unsigned port = kDefaultHookPort);

}  // namespace ostrel
