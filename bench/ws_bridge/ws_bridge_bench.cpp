// Throughput, keystroke echo and memory of the /ws bridge, against a tmux client on a PTY of our
// own as the yardstick. Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common/bench_terminal.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {
constexpr int kAttachedClients = 20;
constexpr int kOpenSamples = 20;
constexpr int kRounds = 3;
// Targets: the best-known peer's figures measured on this machine, and our own limits.
constexpr double kTargetRatioToPtyLoop = 0.95;
constexpr double kTargetOpenEchoMs = 5.0;
constexpr long kTargetIdleKiB = 5 * 1024;
constexpr long kTargetAfterOverIdleKiB = 512;
}  // namespace

int main() {
    Sandbox box("ws");
    auto tmux = lookPath("tmux");
    if (!tmux) return 1;
    const unsigned short port = 18000 + static_cast<unsigned short>(::getpid() % 20000);
    Child daemon(
        box.bin + "/ostrel-daemon",
        {"--listen", "127.0.0.1:" + std::to_string(port), "--token", "bench", "--cmd", "sh"},
        box.root + "/daemon.log");
    if (!daemon.waitForErr("listening")) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rssIdle = rssKiB(daemon.pid);
    long anonIdle = rssAnonKiB(daemon.pid);

    auto direct = startOnPty(*tmux, {"-u", "new-session", "-A", "-s", "direct", "sh"},
                             environWith("TERM", "xterm-256color"), 50, 200);
    if (!direct) return 1;
    PtyTerminal a(*direct);
    WsTerminal b(port, "/ws?token=bench&cols=200&rows=50");

    // Warm both up once, then measure.
    double secA = outputSeconds(a, box.outputFile);
    double secB = outputSeconds(b, box.outputFile);
    // Alternating rounds, the best of each: the machine's noise falls on both alike.
    for (int round = 0; round < kRounds; ++round) {
        double t = outputSeconds(a, box.outputFile);
        if (t > 0 && (secA <= 0 || t < secA)) secA = t;
        t = outputSeconds(b, box.outputFile);
        if (t > 0 && (secB <= 0 || t < secB)) secB = t;
    }
    auto echoA = echoTimes(a);
    auto echoB = echoTimes(b);

    // Open -> a typed echo comes back, each time on a fresh connection.
    std::vector<double> openMs;
    for (int i = 0; i < kOpenSamples; ++i) {
        openMs.push_back(openToEchoMs([port] {
            return std::make_unique<WsTerminal>(port, "/ws?token=bench&cols=80&rows=24");
        }));
        std::this_thread::sleep_for(kOpenSettle);
    }
    std::sort(openMs.begin(), openMs.end());
    // The same on a PTY of our own: what tmux itself takes to attach and echo.
    std::vector<double> openPtyMs;
    for (int i = 0; i < kOpenSamples; ++i) {
        openPtyMs.push_back(openToEchoMs([&]() -> std::unique_ptr<Terminal> {
            auto c = startOnPty(*tmux, {"-u", "new-session", "-A", "-s", "ostrel", "sh"},
                                environWith("TERM", "xterm-256color"), 24, 80);
            if (!c) std::exit(1);
            return std::make_unique<PtyTerminal>(*c);
        }));
        std::this_thread::sleep_for(kOpenSettle);
    }
    std::sort(openPtyMs.begin(), openPtyMs.end());

    std::vector<std::unique_ptr<WsTerminal>> clients;
    for (int i = 0; i < kAttachedClients; ++i) {
        clients.push_back(std::make_unique<WsTerminal>(port, "/ws?token=bench&cols=80&rows=24"));
        readUntil(*clients.back(), "zzz-never", 0.05);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& c : clients)
        readUntil(*c, "zzz-never", 0.02);
    long rss20 = rssKiB(daemon.pid);
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long rssAfter = rssKiB(daemon.pid);
    long anonAfter = rssAnonKiB(daemon.pid);

    const double mib = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0);
    double rateA = secA > 0 ? mib / secA : -1;
    double rateB = secB > 0 ? mib / secB : -1;
    const double ratio = rateA > 0 ? rateB / rateA : -1;
    const double openEcho = percentile(openMs, 0.5);
    const bool pass = ratio >= kTargetRatioToPtyLoop && openEcho >= 0 &&
                      openEcho <= kTargetOpenEchoMs && rssIdle <= kTargetIdleKiB &&
                      rssAfter - rssIdle <= kTargetAfterOverIdleKiB;
    std::printf(
        "{\"bench\":\"ws_bridge\",\"output_mib\":%.0f,\"direct_mib_s\":%.1f,\"ws_mib_s\":%.1f,"
        "\"throughput_ratio\":%.3f,\"open_echo_ms_median\":%.2f,\"open_echo_ms_median_pty\":%.2f,"
        "\"echo_p50_ms_direct\":%.3f,"
        "\"echo_p99_ms_direct\":%.3f,\"echo_p50_ms_ws\":%.3f,\"echo_p99_ms_ws\":%.3f,"
        "\"echo_p50_delta_ms\":%.3f,\"rss_idle_kib\":%ld,\"rss_20_clients_kib\":%ld,"
        "\"rss_after_kib\":%ld,\"rss_anon_idle_kib\":%ld,\"rss_anon_after_kib\":%ld,"
        "\"rss_per_client_kib\":%.0f,\"target_ratio\":%.2f,"
        "\"target_open_echo_ms\":%.1f,\"target_idle_kib\":%ld,\"pass\":%s}\n",
        mib, rateA, rateB, ratio, openEcho, percentile(openPtyMs, 0.5), percentile(echoA, 0.5),
        percentile(echoA, 0.99), percentile(echoB, 0.5), percentile(echoB, 0.99),
        percentile(echoB, 0.5) - percentile(echoA, 0.5), rssIdle, rss20, rssAfter, anonIdle,
        anonAfter, static_cast<double>(rss20 - rssIdle) / kAttachedClients, kTargetRatioToPtyLoop,
        kTargetOpenEchoMs, kTargetIdleKiB, pass ? "true" : "false");
    return 0;
}
