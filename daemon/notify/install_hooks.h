// The assistant's hook entries for its "Notification" and "Stop" events: the command that posts
// them to /hook, and the merge of those entries into its settings document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

// Marks a hook command written by an earlier installation.
constexpr std::string_view kHookMarker = "/hook?token=";

// The query-safe form of a token: every byte but A-Z a-z 0-9 "-" "." "_" "~" as %XX. A quote,
// space, "&", "#" or "+" can then break neither the single-quoted shell word nor the query; a
// hexadecimal token is unchanged.
std::string queryEscape(std::string_view token);

// The port the hook command posts to when none is given: the daemon's default listener.
constexpr unsigned kDefaultHookPort = 8787;

// `text` as one single-quoted shell word: each quote inside becomes '\''.
std::string shellQuote(std::string_view text);

// The shell command that posts the hook input to the local listener, always on 127.0.0.1, at
// `port` with the token. Where no curl can be found on the hook's PATH it appends the line
// "curl not found" to the file `missesPath` (made with mode 0600) instead, so that a hook that
// could not be sent leaves a trace the daemon reports (hook_misses.h). It always exits with
// success. Its only variable parts are the port (digits), the query-escaped token and the quoted
// path.
std::string hookCommand(std::string_view token, unsigned port, std::string_view missesPath);

// The port of a listening address "host:port" (as --listen takes it: "0.0.0.0:8788", ":8788",
// "[::1]:8788"): decimal digits after the last colon, 1 to 65535. An error says what is wrong.
Result<unsigned> listenPort(std::string_view listen);

// The assistant's settings document from its file's text: an object, or an empty object for a
// file holding null. Errors say why the text is not valid JSON, without quoting it: "syntax
// error at line L, column C: KIND" or "the top-level value is array, not an object".
Result<nlohmann::json> parseSettingsDocument(std::string_view content);

// The settings document with the hook entries of both events replaced by one new entry each,
// appended after the entries of other programs. An entry that starts with one of our hooks and
// holds further hooks keeps those further hooks (without ours) in its place.
nlohmann::json withOstrelHooks(nlohmann::json doc, const std::string& command);

}  // namespace ostrel
