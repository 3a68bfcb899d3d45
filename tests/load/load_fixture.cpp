#include "tests/load/load_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/support/test_env.h"

namespace ostrel::test {

namespace {

int countEntries(const std::string& dir) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

double rssOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

}  // namespace

ProcStats procStats(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    ProcStats s;
    s.fds = countEntries(proc + "/fd");
    s.threads = countEntries(proc + "/task");
    for (const auto& [child, state] : childrenOf(pid)) {
        ++s.children;
        if (state == 'Z') ++s.zombies;
    }
    s.rssMiB = rssOf(pid);
    return s;
}

ProcStats settledStats(pid_t pid, const ProcStats& base, double seconds) {
    ProcStats now;
    eventually(
        [&] {
            now = procStats(pid);
            return now.fds <= base.fds && now.threads <= base.threads &&
                   now.children <= base.children && now.zombies == 0;
        },
        seconds);
    // Memory is handed back to the system a moment after the last connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return procStats(pid);
}

std::string statsFigure(const ProcStats& b, const ProcStats& a) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "fds %d->%d, threads %d->%d, children %d->%d, zombies %d, rss %.1f->%.1f MiB",
                  b.fds, a.fds, b.threads, a.threads, b.children, a.children, a.zombies, b.rssMiB,
                  a.rssMiB);
    return buf;
}

void expectNoLeak(const ProcStats& before, const ProcStats& after, double rssMarginMiB) {
    EXPECT_GT(before.fds, 0);
    EXPECT_LE(after.fds, before.fds) << "descriptors leaked";
    EXPECT_LE(after.threads, before.threads) << "threads leaked";
    EXPECT_LE(after.children, before.children) << "child processes left behind";
    EXPECT_EQ(after.zombies, 0) << "children not reaped";
    EXPECT_LE(after.rssMiB, before.rssMiB + rssMarginMiB) << "resident memory did not come back";
}

std::vector<std::string> measuredEnv() {
    return {
        "ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64:"
        "allocator_release_to_os_interval_ms=100"};
}

void printFigure(const std::string& name, const std::string& text) {
    std::cout << "FIGURE " << name << ": " << text << std::endl;
    ::testing::Test::RecordProperty("figure_" + name, text);
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string readUntilClosed(int fd, double seconds, bool* closed) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    if (closed) *closed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

namespace {

// Whether `data` holds one whole HTTP answer: its header and as much body as Content-Length says.
bool wholeAnswer(const std::string& data) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = data.substr(0, end);
    for (auto& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    return data.size() >= end + 4 + length;
}

}  // namespace

std::string rawExchange(unsigned short port, const std::string& request, double seconds) {
    int fd = dialLoopback(port);
    if (fd < 0) return "";
    sendAll(fd, request);  // the daemon may close before it has read everything
    // Until the daemon closes or one whole answer is in: a refusal may keep the connection open.
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!wholeAnswer(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

bool healthAnswers(unsigned short port) {
    std::string a = rawExchange(
        port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10);
    return statusOf(a) == 200 && a.find("\"app\":\"ostrel-daemon\"") != std::string::npos;
}

}  // namespace ostrel::test
