#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "daemon/platform/os/process.h"

namespace ostrel::test {

TestEnv::TestEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    home_ = root_ + "/home";
    tmux_ = root_ + "/tmux";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmux_);
    if (const char* h = std::getenv("HOME")) hadHome_ = true, oldHome_ = h;
    if (const char* t = std::getenv("TMUX_TMPDIR")) hadTmux_ = true, oldTmux_ = t;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMUX_TMPDIR", tmux_.c_str(), 1);
    ::unsetenv("TMUX");
}

TestEnv::~TestEnv() {
    tmux({"kill-server"});
    if (hadHome_) {
        ::setenv("HOME", oldHome_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    if (hadTmux_) {
        ::setenv("TMUX_TMPDIR", oldTmux_.c_str(), 1);
    } else {
        ::unsetenv("TMUX_TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TestEnv::tmux(const std::vector<std::string>& args) const {
    auto path = lookPath("tmux");
    if (!path) return "";
    auto r = runCapture(*path, args);
    if (!r || r->exitStatus != 0) return "";
    return r->output;
}

bool TestEnv::hasSession(const std::string& name) const {
    auto path = lookPath("tmux");
    if (!path) return false;
    auto r = runCapture(*path, {"has-session", "-t", "=" + name});
    return r && r->exitStatus == 0;
}

unsigned short freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool portFree(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

std::vector<std::pair<int, char>> childrenOf(int pid) {
    std::vector<std::pair<int, char>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        if (std::stoi(stat.substr(close + 4)) == pid) out.emplace_back(std::stoi(name), state);
    }
    return out;
}

long long bytesRead(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

std::vector<std::string> bareArgs(const TestEnv& env, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"-i", "HOME=" + env.home(), "TMUX_TMPDIR=" + env.tmuxDir(),
                                    "PATH=/usr/bin:/bin"};
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string binPath(const std::string& name) {
    return std::string(OSTREL_BIN_DIR) + "/" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int dialLoopback(unsigned short port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int dialLoopbackFrom(const std::string& source, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t countOf(const std::string& s, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace ostrel::test
