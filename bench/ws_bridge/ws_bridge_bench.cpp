// Throughput, keystroke echo and memory of the /ws bridge, against a tmux client on a PTY of our
// own as the yardstick. Prints one JSON line.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/platform/process.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEchoSamples = 300;
constexpr int kAttachedClients = 20;
constexpr std::size_t kOutputBytes = 64u << 20;  // the text the command prints
constexpr const char* kDoneMark = "DONE-42";     // printed as DONE-$((6*7)) when it has finished

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A terminal seen by the benchmark: something to type into and read from.
struct Terminal {
    virtual ~Terminal() = default;
    virtual void type(const std::string& s) = 0;
    // Reads what is available, waiting at most `ms` for the first bytes; "" on time-out.
    virtual std::string read(int ms) = 0;
};

struct PtyTerminal : Terminal {
    ostrel::PtyChild child;
    explicit PtyTerminal(ostrel::PtyChild c) : child(c) {}
    ~PtyTerminal() override {
        ::close(child.master);
        ostrel::killAndReap(child.pid);
    }
    void type(const std::string& s) override {
        ssize_t n = ::write(child.master, s.data(), s.size());
        (void)n;
    }
    std::string read(int ms) override {
        pollfd p{child.master, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return "";
        char buf[32768];
        ssize_t n = ::read(child.master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

struct WsTerminal : Terminal {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    WsTerminal(unsigned short port, const std::string& target) {
        beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", target);
        ws.binary(true);
    }
    void type(const std::string& s) override { ws.write(asio::buffer(s)); }
    std::string read(int ms) override {
        pollfd p{beast::get_lowest_layer(ws).socket().native_handle(), POLLIN, 0};
        // Beast may hold a whole message already; poll only guards the first wait.
        if (ws.next_layer().socket().available() == 0 && ::poll(&p, 1, ms) <= 0) return "";
        beast::flat_buffer buf;
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    }
};

// Reads until `mark` appears or `seconds` pass; returns whether it appeared.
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

// Seconds to print the output file through the terminal, until the done mark shows.
double outputSeconds(Terminal& t, const std::string& file) {
    readUntil(t, "rdy-5", 1);
    t.type("clear; echo rdy-$((2+3))\r");
    readUntil(t, "rdy-5", 20);
    auto start = Clock::now();
    t.type("cat " + file + "; echo DONE-$((6*7))\r");
    if (!readUntil(t, kDoneMark, 300)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Round trips of one typed character and its echo, in milliseconds, sorted.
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

double percentile(const std::vector<double>& v, double p) {
    if (v.empty()) return -1;
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    std::string root = (fs::temp_directory_path() / "ostrel-bench-ws-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) return 1;
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/tmux");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (root + "/tmux").c_str(), 1);
    ::setenv("ENV", "", 1);
    ::unsetenv("TMUX");
    ostrel::ignoreSigpipe();

    // The text the command prints: lines of 100 characters.
    std::string file = root + "/output.txt";
    {
        std::ofstream out(file);
        std::string line(99, 'x');
        line += '\n';
        for (std::size_t n = 0; n < kOutputBytes; n += line.size()) out << line;
    }

    auto tmux = ostrel::lookPath("tmux");
    if (!tmux) return 1;
    const unsigned short port = 18000 + static_cast<unsigned short>(::getpid() % 20000);
    pid_t daemon = ::fork();
    if (daemon == 0) {
        std::string log = root + "/daemon.log";
        FILE* f = std::freopen(log.c_str(), "w", stderr);
        (void)f;
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string exe = (bin / "ostrel-daemon").string();
        ::execl(exe.c_str(), exe.c_str(), "--listen", listen.c_str(), "--token", "bench", "--cmd",
                "sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200 && fileText(root + "/daemon.log").find("listening") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rssIdle = rssKiB(daemon);

    auto env = ostrel::environWith("TERM", "xterm-256color");
    auto direct = ostrel::startOnPty(*tmux, {"new-session", "-A", "-s", "direct", "sh"}, env, 50, 200);
    if (!direct) return 1;
    PtyTerminal a(*direct);
    WsTerminal b(port, "/ws?token=bench&cols=200&rows=50");

    // Warm both up once, then measure alternately.
    double secA = outputSeconds(a, file);
    double secB = outputSeconds(b, file);
    secA = outputSeconds(a, file);
    secB = outputSeconds(b, file);
    auto echoA = echoTimes(a);
    auto echoB = echoTimes(b);

    std::vector<std::unique_ptr<WsTerminal>> clients;
    for (int i = 0; i < kAttachedClients; ++i) {
        clients.push_back(std::make_unique<WsTerminal>(port, "/ws?token=bench&cols=80&rows=24"));
        readUntil(*clients.back(), "zzz-never", 0.05);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& c : clients) readUntil(*c, "zzz-never", 0.02);
    long rss20 = rssKiB(daemon);
    clients.clear();

    const double mib = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0);
    double rateA = secA > 0 ? mib / secA : -1;
    double rateB = secB > 0 ? mib / secB : -1;
    std::printf(
        "{\"bench\":\"ws_bridge\",\"output_mib\":%.0f,\"direct_mib_s\":%.1f,\"ws_mib_s\":%.1f,"
        "\"throughput_ratio\":%.3f,\"echo_p50_ms_direct\":%.3f,\"echo_p99_ms_direct\":%.3f,"
        "\"echo_p50_ms_ws\":%.3f,\"echo_p99_ms_ws\":%.3f,\"echo_p50_delta_ms\":%.3f,"
        "\"rss_idle_kib\":%ld,\"rss_20_clients_kib\":%ld,\"rss_per_client_kib\":%.0f}\n",
        mib, rateA, rateB, rateA > 0 ? rateB / rateA : -1, percentile(echoA, 0.5),
        percentile(echoA, 0.99), percentile(echoB, 0.5), percentile(echoB, 0.99),
        percentile(echoB, 0.5) - percentile(echoA, 0.5), rssIdle, rss20,
        static_cast<double>(rss20 - rssIdle) / kAttachedClients);

    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    auto r = ostrel::runCapture(*tmux, {"kill-server"});
    (void)r;
    fs::remove_all(root);
    return 0;
}
