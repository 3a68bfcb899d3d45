#include "daemon/platform/os/this_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/platform/os/fs.h"

namespace ostrel {

Result<std::string> hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return Error{std::strerror(errno)};
    if (buf[0] == '\0') return Error{"empty host name"};
    return std::string(buf);
}

Result<std::string> executablePath() {
    return realPath("/proc/self/exe");
}

Status writeStdout(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", "standard output", errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace ostrel
