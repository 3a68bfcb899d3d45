// The daemon's log: standard error, one line per event, each prefixed with the local date and
// time ("2026/12/15 10:52:34 "). Each line is one write, so lines from several threads never mix.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Writes one log line (the prefix and a line feed are added here).
void logLine(std::string_view message);

// Writes one log line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// A string in double quotes with backslash escapes, the way the log shows names ("%q").
std::string quote(std::string_view s);

// `s` with every control character written as an escape ("\n", "\r", "\t", "\x1b"), so that a
// value from outside (a phone's attach target, a server's answer) cannot end the line and start
// a forged one.
std::string escapeControls(std::string_view s);

}  // namespace ostrel
