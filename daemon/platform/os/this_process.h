// This process and its computer: the host name, the running program's path, standard output.
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

// The host name as the system reports it, or an error.
Result<std::string> hostName();

// The absolute path of the running program (/proc/self/exe resolved).
Result<std::string> executablePath();

// Writes all of `data` to standard output.
Status writeStdout(std::string_view data);

}  // namespace ostrel
