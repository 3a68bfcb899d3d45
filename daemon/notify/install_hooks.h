// install-hooks: registers the hook command for the assistant's "Notification" and "Stop" events
// in ~/.claude/settings.json, keeping everything else the file holds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/platform/result.h"

namespace ostrel {

// Marks a hook command written by an earlier installation.
constexpr std::string_view kHookMarker = "/hook?token=";

// Mode of the settings file (whether created or replaced) and of a directory created for it.
constexpr unsigned kSettingsFileMode = 0600;
constexpr unsigned kSettingsDirMode = 0755;

// The query-safe form of a token: every byte but A-Z a-z 0-9 "-" "." "_" "~" as %XX. A quote,
// space, "&", "#" or "+" can then break neither the single-quoted shell word nor the query; a
// hexadecimal token is unchanged.
std::string queryEscape(std::string_view token);

// The shell command that posts the hook input to the local listener with the token.
std::string hookCommand(std::string_view token);

// The settings document with the hook entries of both events replaced by one new entry each,
// appended after the entries of other programs. An entry that starts with one of our hooks and
// holds further hooks keeps those further hooks (without ours) in its place.
nlohmann::json withOstrelHooks(nlohmann::json doc, const std::string& command);

// Rewrites the settings file atomically (mode 0600) and prints where it did so. A file that is
// not a JSON object (the literal null aside, which holds nothing) fails with "PATH is not valid
// JSON: ..." and stays as it is, as does a file that exists but cannot be read.
Status installHooks();

}  // namespace ostrel
