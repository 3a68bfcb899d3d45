#include "bench/common/bench_terminal.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace ostrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

Sandbox::Sandbox(const std::string& name) {
    bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    root = (fs::temp_directory_path() / ("ostrel-bench-" + name + "-XXXXXX")).string();
    if (::mkdtemp(root.data()) == nullptr) std::exit(1);
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/tmux");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (root + "/tmux").c_str(), 1);
    ::setenv("ENV", "", 1);
    ::unsetenv("TMUX");
    ignoreSigpipe();
    outputFile = root + "/output.txt";
    std::ofstream out(outputFile);
    std::string line(99, 'x');
    line += '\n';
    for (std::size_t n = 0; n < kOutputBytes; n += line.size())
        out << line;
}

Sandbox::~Sandbox() {
    if (auto tmux = lookPath("tmux")) {
        auto r = runCapture(*tmux, {"kill-server"});
        (void)r;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& errFile)
    : errFile(errFile) {
    pid = ::fork();
    if (pid == 0) {
        FILE* f = std::freopen(errFile.c_str(), "w", stderr);
        (void)f;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

Child::~Child() {
    killAndReap(pid);
}

std::string Child::err() const {
    return fileText(errFile);
}

bool Child::waitForErr(const std::string& text, double seconds) const {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}
}  // namespace

long rssKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS:");
}

double cpuMicros(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 to 15 after the name: user time is the 14th field, system time the 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssAnonKiB(pid_t pid) {
    return statusKiB(pid, "RssAnon:");
}

PtyTerminal::~PtyTerminal() {
    ::close(child.master);
    killAndReap(child.pid);
}

void PtyTerminal::type(const std::string& s) {
    ssize_t n = ::write(child.master, s.data(), s.size());
    (void)n;
}

std::string PtyTerminal::read(int ms) {
    pollfd p{child.master, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[32768];
    ssize_t n = ::read(child.master, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

WsLink::WsLink(unsigned short port, const std::string& target) {
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    // Keystrokes must not wait for the daemon's delayed acknowledgement either.
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1", target);
    ws.binary(true);
}

void WsLink::send(const std::string& data) {
    ws.write(asio::buffer(data));
}

bool WsLink::read(int ms, std::string& out) {
    pollfd p{beast::get_lowest_layer(ws).socket().native_handle(), POLLIN, 0};
    // Beast may already hold the start of a message; poll only guards the first wait.
    if (ws.next_layer().socket().available() == 0 && ::poll(&p, 1, ms) <= 0) return false;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return false;  // closed: the caller sees no more output
    out = beast::buffers_to_string(buf.data());
    return true;
}

std::string WsTerminal::read(int ms) {
    std::string out;
    link.read(ms, out);
    return out;
}

bool readUntil(Terminal& t, const std::string& mark, double seconds) {
    std::string tail;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        tail += t.read(100);
        if (tail.find(mark) != std::string::npos) return true;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    }
    return false;
}

double outputSeconds(Terminal& t, const std::string& file) {
    readUntil(t, "rdy-5", 1);
    t.type("clear; echo rdy-$((2+3))\r");
    readUntil(t, "rdy-5", 20);
    auto start = Clock::now();
    t.type("cat " + file + "; echo DONE-$((6*7))\r");
    if (!readUntil(t, kDoneMark, 300)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double openToEchoMs(const std::function<std::unique_ptr<Terminal>()>& open) {
    auto start = Clock::now();
    auto t = open();
    t->type("echo o$((1+1))k\r");
    if (!readUntil(*t, "o2k", 10)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> echoTimes(Terminal& t) {
    t.type("clear\r");
    readUntil(t, "zzz-never", 1);
    std::vector<double> ms;
    for (int i = 0; i < kEchoSamples; ++i) {
        const std::string key = (i % 2 == 0) ? "a" : "\x7f";
        auto start = Clock::now();
        t.type(key);
        std::string got = t.read(2000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (got.empty()) break;
        // Let tmux finish redrawing before the next key, so each sample is one round trip.
        while (!t.read(5).empty()) {
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

unsigned short freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

double percentile(const std::vector<double>& v, double p) {
    if (v.empty()) return -1;
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace ostrel::bench
