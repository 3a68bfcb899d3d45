// Prints N numbered daemon-style log lines (default 200000) as fast as a pipe takes them. Each
// write holds whole lines and fits in one atomic pipe write, so a reader never sees a line cut
// between two reads.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    long count = 200000;
    if (const char* n = std::getenv("LOG_FLOOD_LINES")) count = std::strtol(n, nullptr, 10);
    (void)argc;
    (void)argv;
    std::string batch;
    auto flush = [&] {
        size_t off = 0;
        while (off < batch.size()) {
            ssize_t w = ::write(1, batch.data() + off, batch.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) std::exit(1);
            off += static_cast<size_t>(w);
        }
        batch.clear();
    };
    char line[128];
    for (long i = 1; i <= count; ++i) {
        int len = std::snprintf(line, sizeof line, "2026/12/15 10:00:00 relay: line %ld\n", i);
        if (batch.size() + static_cast<size_t>(len) > PIPE_BUF) flush();
        batch.append(line, static_cast<size_t>(len));
    }
    flush();
    return 0;
}
