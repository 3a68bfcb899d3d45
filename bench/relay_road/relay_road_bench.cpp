// The relay road against the direct road: output throughput and keystroke echo through
// ostrel-relay with an encrypting phone, against the same command through /ws; and the daemon's
// memory while a terminal prints without pause behind a phone that reads slowly.
// Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "bench/common/bench_terminal.h"
#include "bench/common/relay_phone.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/os/fs.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

constexpr int kOpenSamples = 20;

}  // namespace

int main() {
    Sandbox box("relay");
    const unsigned short base = 20000 + static_cast<unsigned short>(::getpid() % 20000);
    const unsigned short relayPort = base, daemonPort = base + 1;
    Child relay(box.bin + "/ostrel-relay", {"--listen", "127.0.0.1:" + std::to_string(relayPort)},
                box.root + "/relay.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The phone is paired before the daemon starts: its key is in the authorized file.
    test::PhoneMirror mirror;
    if (!addAuthorized(mirror.pub()).ok()) return 1;
    Child daemon(box.bin + "/ostrel-daemon",
                 {"--relay", "ws://127.0.0.1:" + std::to_string(relayPort), "--listen",
                  "127.0.0.1:" + std::to_string(daemonPort), "--token", "bench", "--cmd", "sh"},
                 box.root + "/daemon.log");
    if (!daemon.waitForErr("relay: connected to room")) return 1;
    std::smatch m;
    std::string log = daemon.err();
    if (!std::regex_search(log, m, std::regex("room (\\S+)\\n"))) return 1;
    const std::string room = m[1];
    auto identity = loadOrCreateIdentity();
    if (!identity) return 1;

    RelayPhone phone(relayPort, room);
    if (!phone.handshake(identity->pub, mirror)) return 1;
    phone.inner(0x01, R"({"type":"resize","cols":200,"rows":50})");
    phone.inner(0x01, R"({"type":"attach"})");
    WsTerminal direct(daemonPort, "/ws?token=bench&cols=200&rows=50");

    double secD = outputSeconds(direct, box.outputFile);
    double secR = outputSeconds(phone, box.outputFile);
    secD = outputSeconds(direct, box.outputFile);
    secR = outputSeconds(phone, box.outputFile);
    auto echoD = echoTimes(direct);
    auto echoR = echoTimes(phone);

    // Open -> a typed echo comes back: a new relay connection, the handshake, attach, then type.
    std::vector<double> openMs;
    for (int i = 0; i < kOpenSamples; ++i) {
        openMs.push_back(openToEchoMs([&]() -> std::unique_ptr<Terminal> {
            auto p = std::make_unique<RelayPhone>(relayPort, room);
            if (!p->handshake(identity->pub, mirror)) std::exit(1);
            p->inner(0x01, R"({"type":"attach"})");
            return p;
        }));
        std::this_thread::sleep_for(kOpenSettle);
    }
    std::sort(openMs.begin(), openMs.end());

    // A terminal printing without pause for 10 seconds behind a phone that takes one message
    // every 20 ms; the daemon's largest resident size meanwhile. (The relay may close such a
    // slow phone; the daemon then ends its terminal.)
    phone.type(
        "clear; timeout 10 yes 0123456789012345678901234567890123456789; echo DONE-$((6*7))\r");
    long rssMax = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < end) {
        phone.read(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rssMax = std::max(rssMax, rssKiB(daemon.pid));
    }

    const double mib = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0);
    double rateD = secD > 0 ? mib / secD : -1;
    double rateR = secR > 0 ? mib / secR : -1;
    std::printf(
        "{\"bench\":\"relay_road\",\"output_mib\":%.0f,\"direct_mib_s\":%.1f,\"relay_mib_s\":%.1f,"
        "\"throughput_ratio\":%.3f,\"echo_p50_ms_direct\":%.3f,\"echo_p99_ms_direct\":%.3f,"
        "\"echo_p50_ms_relay\":%.3f,\"echo_p99_ms_relay\":%.3f,\"echo_p50_delta_ms\":%.3f,"
        "\"open_echo_ms_median\":%.2f,\"daemon_rss_max_kib_slow_reader\":%ld}\n",
        mib, rateD, rateR, rateD > 0 ? rateR / rateD : -1, percentile(echoD, 0.5),
        percentile(echoD, 0.99), percentile(echoR, 0.5), percentile(echoR, 0.99),
        percentile(echoR, 0.5) - percentile(echoD, 0.5), percentile(openMs, 0.5), rssMax);
    return 0;
}
