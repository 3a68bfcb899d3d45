// The daemon's state directory, ~/.ostrel (mode 0700), and its connection token.
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/result.h"

namespace ostrel {

constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kStateFileMode = 0600;

struct StateDir {
    std::string path;  // empty only when the home directory is unknown
    Status created;    // the outcome of creating the directory
};
// The state directory's path, after an attempt to create it with any missing parents.
StateDir ostrelDir();

// The stored token, generated (16 lower-case hex digits from 8 random bytes) and written with a
// line feed when the file is missing, unreadable or holds only white space.
Result<std::string> loadOrCreateToken();

// The hook token, ~/.ostrel/hook-token, made and kept like the connection token. The installed
// hook command carries it instead of the connection token: it sits in the assistant's settings
// file and on curl's command line, where other local users can read it, and it opens only
// /hook, never a shell through /ws.
Result<std::string> loadOrCreateHookToken();

// Whether the query string carries `token` as the first value of its "token" parameter. The
// comparison takes the same time wherever the first difference lies.
bool tokenOK(std::string_view target, const std::string& token);

}  // namespace ostrel
