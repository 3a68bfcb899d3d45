// Relay nodes joined by NATS (a real nats-server with JetStream, three ostrel-relay nodes):
//   - 1,000 idle rooms, their daemons spread over the three nodes: the nodes' resident memory and
//     the server's NATS subscriptions each room adds;
//   - beside them, the relay road daemon -> relay -> phone with the real daemon on node 1 and an
//     encrypting phone on node 1 (one node) or on node 2 (two nodes joined by NATS): output
//     throughput of each, in rounds taking turns, with the CPU time the nodes and nats-server
//     spend per MiB, and keystroke echo of each, with a phone on each road typing in turn.
// Prints one JSON line.
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "bench/common/bench_terminal.h"
#include "bench/common/relay_phone.h"
#include "bench/relay_cluster/idle_rooms.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/process.h"

using namespace ostrel;
using namespace ostrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 3;
constexpr int kIdleRooms = 1000;
// The idle rooms' connections come from 127.0.0.2 … 127.0.0.50, at most this many a second in
// all, so that no client address holds more than 21 of them or opens more than 9 a second.
constexpr int kFirstSource = 2, kLastSource = 50;
constexpr int kOpensPerSecond = 400;
// Measured rounds of the output through each road, one node and two nodes taking turns, after one
// warm-up each.
constexpr int kRounds = 5;
constexpr double kGoalThroughputRatio = 0.8;
constexpr double kGoalEchoAddedMs = 0.5;
// How long the benchmark waits for the idle rooms to be authenticated and claimed.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// After the last claim, time for the nodes' and the server's work on them to end.
constexpr auto kIdleSettle = std::chrono::seconds(3);
// Descriptors wanted: the idle rooms' sockets in this process, and in the nodes, which inherit
// the limit.
constexpr rlim_t kWantedDescriptors = 8192;

// Raises this process's descriptor limit, which the nodes started afterwards inherit.
bool raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kWantedDescriptors) {
        rl.rlim_cur = std::min(kWantedDescriptors, rl.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    }
    return rl.rlim_cur >= kWantedDescriptors / 2;
}

std::string natsServerPath() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

std::size_t countOf(const std::string& s, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        ++n;
    return n;
}

// A number from one of nats-server's monitoring pages; -1 when it cannot be read.
long long natsFigure(unsigned short monitorPort, const std::string& page, const std::string& key) {
    auto r = runCapture(
        "/usr/bin/curl",
        {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(monitorPort) + "/" + page},
        std::chrono::milliseconds(10000));
    if (!r || r->exitStatus != 0) return -1;
    auto j = jsonParse(r->output);
    if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_number_integer()) return -1;
    return (*j)[key].get<long long>();
}

// A phone reaching the daemon through a relay node, which can ask the node whether it sees the
// room's daemon.
struct PhoneTerminal : RelayPhone {
    using RelayPhone::RelayPhone;

    // Whether the node answers that the room's daemon is there, asked until it does or
    // `seconds` pass: a node learns of a daemon on another node through NATS.
    bool seesDaemon(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            link.ws.text(true);
            link.send(R"({"type":"presence"})");
            link.ws.binary(true);
            std::string m;
            if (link.read(1000, m) && m == R"({"type":"presence","daemon":true})") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// NATS's own round trip on this machine, for comparison with what the second node adds to the
// echo (which crosses NATS once each way): the median of requests answered by another connection
// of this process through the same server; -1 when it cannot be measured.
double natsRoundTripMs(const std::string& url) {
    natsOptions* options = nullptr;
    natsConnection *replier = nullptr, *requester = nullptr;
    natsSubscription* sub = nullptr;
    std::vector<double> ms;
    // Replies go out at once, as the relay nodes' frames do.
    if (natsOptions_Create(&options) == NATS_OK &&
        natsOptions_SetURL(options, url.c_str()) == NATS_OK &&
        natsOptions_SetSendAsap(options, true) == NATS_OK &&
        natsConnection_Connect(&replier, options) == NATS_OK &&
        natsConnection_Connect(&requester, options) == NATS_OK &&
        natsConnection_Subscribe(
            &sub, replier, "bench.round-trip",
            [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
                natsConnection_Publish(nc, natsMsg_GetReply(m), "r", 1);
                natsMsg_Destroy(m);
            },
            nullptr) == NATS_OK &&
        natsConnection_Flush(replier) == NATS_OK) {
        for (int i = 0; i < kEchoSamples; ++i) {
            natsMsg* reply = nullptr;
            const auto start = Clock::now();
            if (natsConnection_RequestString(&reply, requester, "bench.round-trip", "q", 2000) !=
                NATS_OK) {
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            natsMsg_Destroy(reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(requester);
    natsConnection_Destroy(replier);
    natsOptions_Destroy(options);
    if (ms.size() != static_cast<std::size_t>(kEchoSamples)) return -1;
    std::sort(ms.begin(), ms.end());
    return percentile(ms, 0.5);
}

// One road's figures: the output rate of each round, and the echo times.
struct Road {
    std::vector<double> mibPerSecond;
    std::vector<double> echoMs;
    // CPU time the relay nodes and nats-server spent per MiB of output, each round.
    std::vector<double> relayCpuMsPerMib;
};

// Keystroke echo through both roads in turn, key by key, so that both are timed on the machine in
// the same state (its speed drifts over a run by more than the difference measured). Each phone
// has a terminal of its own, so a key typed through one is echoed to that one alone. Each key is
// timed to the first message back; its redraw ends before the next key. Both phones type "a", then
// both type Backspace, and so on, the road that types first taking turns. False when an echo did
// not come back.
bool echoInTurn(Terminal& one, Terminal& two, Road& oneRoad, Road& twoRoad) {
    const auto drain = [](Terminal& t) {
        while (!t.read(5).empty()) {
        }
    };
    for (Terminal* t : {&one, &two}) {
        t->type("clear\r");
        readUntil(*t, "zzz-never", 1);
    }
    for (int i = 0; i < 2 * kEchoSamples; ++i) {
        const int pair = i / 2;
        const bool byOne = (i % 2 == 0) == (pair % 4 < 2);
        Terminal& t = byOne ? one : two;
        const auto start = Clock::now();
        t.type(pair % 2 == 0 ? "a" : "\x7f");
        const std::string got = t.read(2000);
        if (got.empty()) return false;
        (byOne ? oneRoad : twoRoad)
            .echoMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        drain(t);
    }
    std::sort(oneRoad.echoMs.begin(), oneRoad.echoMs.end());
    std::sort(twoRoad.echoMs.begin(), twoRoad.echoMs.end());
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const bool descriptors = raiseDescriptorLimit();
    Sandbox box("relay-cluster");
    auto fail = [](const std::string& why) {
        std::printf("{\"bench\":\"relay_cluster\",\"error\":%s}\n", jsonDump(Json(why)).c_str());
        return 1;
    };
    if (!descriptors) return fail("cannot raise the descriptor limit");
    const std::string natsPath = natsServerPath();
    if (natsPath.empty()) return fail("no nats-server");

    const unsigned short natsPort = freeLoopbackPort(), monitorPort = freeLoopbackPort();
    Child nats(
        natsPath,
        {"-a", "127.0.0.1", "-p", std::to_string(natsPort), "-m", std::to_string(monitorPort),
         "-js", "-sd", box.root + "/jetstream", "-n", "ostrel-bench"},
        box.root + "/nats.log");
    if (!nats.waitForErr("Server is ready")) return fail("nats-server did not start");
    const std::string natsURL = "nats://127.0.0.1:" + std::to_string(natsPort);

    std::vector<unsigned short> ports;
    std::vector<std::unique_ptr<Child>> nodes;
    for (int i = 1; i <= kNodes; ++i) {
        const std::string name = "node" + std::to_string(i);
        ports.push_back(freeLoopbackPort());
        nodes.push_back(std::make_unique<Child>(
            box.bin + "/ostrel-relay",
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(ports.back()),
                                     "--nats", natsURL, "--node", name, "--web", "none", "--state",
                                     box.root + "/state-" + name},
            box.root + "/" + name + ".log"));
    }
    for (int i = 0; i < kNodes; ++i) {
        if (!nodes[i]->waitForErr("nats: connected as node node" + std::to_string(i + 1))) {
            return fail("node" + std::to_string(i + 1) + " did not connect to nats");
        }
    }

    // The daemon of the measured room on node 1. The phone is paired before it starts: its key
    // is in the authorized file.
    test::PhoneMirror mirror;
    if (!addAuthorized(mirror.pub()).ok()) return fail("cannot pair the phone");
    Child daemon(
        box.bin + "/ostrel-daemon",
        {"--relay", "ws://127.0.0.1:" + std::to_string(ports[0]), "--listen",
         "127.0.0.1:" + std::to_string(freeLoopbackPort()), "--token", "bench", "--cmd", "sh"},
        box.root + "/daemon.log");
    if (!daemon.waitForErr("relay: connected to room")) return fail("the daemon did not connect");
    std::smatch m;
    const std::string daemonLog = daemon.err();
    if (!std::regex_search(daemonLog, m, std::regex("room (\\S+)\\n"))) {
        return fail("no room in the daemon's log");
    }
    const std::string room = m[1];
    auto identity = loadOrCreateIdentity();
    if (!identity) return fail("no daemon identity");
    const std::string authenticated = "daemon authenticated from";
    const auto allAuthenticated = [&](std::size_t want) {
        std::size_t n = 0;
        for (const auto& node : nodes)
            n += countOf(node->err(), authenticated);
        return n >= want;
    };
    const auto waitFor = [](const std::function<bool()>& done, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    if (!waitFor([&] { return allAuthenticated(1); }, std::chrono::seconds(10)) ||
        !waitFor([&] { return natsFigure(monitorPort, "jsz", "messages") >= 1; },
                 std::chrono::seconds(10))) {
        return fail("the daemon's room was not claimed");
    }
    std::this_thread::sleep_for(kIdleSettle);

    // ---- Idle rooms ----
    std::vector<long> rssBefore;
    for (const auto& node : nodes)
        rssBefore.push_back(rssKiB(node->pid));
    const long natsRssBefore = rssKiB(nats.pid);
    const long long subsBefore = natsFigure(monitorPort, "subsz", "num_subscriptions");
    const long long messagesBefore = natsFigure(monitorPort, "jsz", "messages");
    if (subsBefore < 0 || messagesBefore < 0) {
        return fail("nats-server's monitoring pages cannot be read");
    }

    IdleRooms idle;
    const auto openStart = Clock::now();
    for (int i = 0; i < kIdleRooms; ++i) {
        const int source = kFirstSource + i % (kLastSource - kFirstSource + 1);
        idle.open(ports[static_cast<std::size_t>(i % kNodes)], "127.0.0." + std::to_string(source));
        std::this_thread::sleep_until(
            openStart + std::chrono::microseconds(1000000LL * (i + 1) / kOpensPerSecond));
    }
    const bool idleUp =
        waitFor([&] { return idle.answered() + idle.failed() >= kIdleRooms; }, kIdleLimit) &&
        waitFor([&] { return allAuthenticated(1 + static_cast<std::size_t>(idle.answered())); },
                kIdleLimit) &&
        waitFor(
            [&] {
                return natsFigure(monitorPort, "jsz", "messages") >=
                       messagesBefore + idle.answered();
            },
            kIdleLimit);
    std::this_thread::sleep_for(kIdleSettle);
    long rssGrowth = 0;
    std::vector<long> nodeGrowth;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodeGrowth.push_back(rssKiB(nodes[i]->pid) - rssBefore[i]);
        rssGrowth += nodeGrowth.back();
    }
    const long natsRssGrowth = rssKiB(nats.pid) - natsRssBefore;
    const long long subsAfter = natsFigure(monitorPort, "subsz", "num_subscriptions");
    const int held = idle.answered() - idle.dropped();

    // ---- The relay road through one node and through two ----
    const double mib = static_cast<double>(kOutputBytes) / (1024.0 * 1024.0);
    Road oneNode, twoNodes;
    // A phone of node 2 that stays in the room without a handshake and, before each measured
    // phone of node 2, asks whether node 2 sees the room's daemon.
    PhoneTerminal keeper(ports[1], room);
    const auto keepUp = [&keeper] {
        // Asked before each phone of node 2: what it sends keeps the relay's idle time-out away.
        return keeper.seesDaemon(10);
    };
    if (!keepUp()) return fail("node 2 did not see the daemon");
    // A phone through the node on `port`, attached to the terminal `target` (the daemon's own
    // when empty); what failed, if anything.
    const auto openPhone = [&](std::unique_ptr<PhoneTerminal>& phone, unsigned short port,
                               const std::string& target = "") -> std::string {
        if (port == ports[1] && !keepUp()) return "the staying phone of node 2 was closed";
        phone = std::make_unique<PhoneTerminal>(port, room);
        if (!phone->seesDaemon(10)) return "the node did not see the daemon";
        if (!phone->handshake(identity->pub, mirror)) return "no handshake";
        phone->inner(0x01, R"({"type":"resize","cols":200,"rows":50})");
        phone->inner(0x01, target.empty() ? R"({"type":"attach"})"
                                          : R"({"type":"attach","target":")" + target + "\"}");
        return "";
    };
    // CPU time of everything that relays: the nodes and nats-server.
    const auto relayCpuMicros = [&] {
        double sum = cpuMicros(nats.pid);
        for (const auto& node : nodes)
            sum += cpuMicros(node->pid);
        return sum;
    };
    // One phone through the node on `port`: the output's rate; what failed, if anything.
    const auto measure = [&](Road* road, unsigned short port) -> std::string {
        try {
            std::unique_ptr<PhoneTerminal> phone;
            if (auto problem = openPhone(phone, port); !problem.empty()) return problem;
            const double cpuBefore = relayCpuMicros();
            const double sec = outputSeconds(*phone, box.outputFile);
            if (sec <= 0) return "the output did not arrive whole";
            if (road != nullptr) {
                road->mibPerSecond.push_back(mib / sec);
                road->relayCpuMsPerMib.push_back((relayCpuMicros() - cpuBefore) / 1000.0 / mib);
            }
        } catch (const std::exception& e) {
            return std::string("connection failed: ") + e.what();
        }
        // The phone has gone; its tmux client is ended before the next one attaches.
        std::this_thread::sleep_for(kOpenSettle);
        return "";
    };
    const std::string road[] = {"one node", "two nodes"};
    for (int r = -1; r < kRounds; ++r) {
        // Round -1 warms up both roads and is not counted.
        for (int side = 0; side < 2; ++side) {
            Road* into = r < 0 ? nullptr : side == 0 ? &oneNode : &twoNodes;
            if (auto problem = measure(into, ports[static_cast<std::size_t>(side)]);
                !problem.empty()) {
                return fail("the road through " + road[side] + ", round " + std::to_string(r + 1) +
                            ": " + problem);
            }
        }
    }
    // The echo: a phone on each road at once, typing in turn.
    try {
        std::unique_ptr<PhoneTerminal> one, two;
        for (int side = 0; side < 2; ++side) {
            if (auto problem =
                    openPhone(side == 0 ? one : two, ports[static_cast<std::size_t>(side)],
                              "tmux:bench-echo-" + std::to_string(side + 1));
                !problem.empty()) {
                return fail("the echo through " + road[side] + ": " + problem);
            }
        }
        if (!echoInTurn(*one, *two, oneNode, twoNodes)) return fail("an echo did not come back");
    } catch (const std::exception& e) {
        return fail(std::string("the echo: connection failed: ") + e.what());
    }

    const double rateOne = median(oneNode.mibPerSecond), rateTwo = median(twoNodes.mibPerSecond);
    // The ratio is taken round by round, each two-node round against the one-node round just
    // before it, and the median of those is reported: the machine's speed drifts during a run,
    // and a pair of neighbouring rounds sees it in the same state.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < oneNode.mibPerSecond.size(); ++i)
        ratios.push_back(twoNodes.mibPerSecond[i] / oneNode.mibPerSecond[i]);
    const double ratio = median(ratios);
    const double echoOne = percentile(oneNode.echoMs, 0.5),
                 echoTwo = percentile(twoNodes.echoMs, 0.5);
    const double echoAdded = echoTwo - echoOne;
    const double natsMs = natsRoundTripMs(natsURL);
    const double kibPerRoom = static_cast<double>(rssGrowth) / kIdleRooms;
    const double subsPerRoom = static_cast<double>(subsAfter - subsBefore) / kIdleRooms;
    const double natsKibPerRoom = static_cast<double>(natsRssGrowth) / kIdleRooms;
    const bool met = idleUp && held == kIdleRooms && subsAfter >= 0 &&
                     ratio >= kGoalThroughputRatio && echoAdded <= kGoalEchoAddedMs;
    std::printf(
        "{\"bench\":\"relay_cluster\",\"output_mib\":%.0f,\"one_node_mib_s\":%.1f,"
        "\"two_nodes_mib_s\":%.1f,\"throughput_ratio\":%.3f,\"goal_throughput_ratio\":%.1f,"
        "\"echo_p50_ms_one_node\":%.3f,\"echo_p99_ms_one_node\":%.3f,"
        "\"echo_p50_ms_two_nodes\":%.3f,\"echo_p99_ms_two_nodes\":%.3f,"
        "\"echo_p50_added_ms\":%.3f,\"goal_echo_p50_added_ms\":%.1f,"
        "\"nats_request_reply_p50_ms\":%.3f,\"relay_cpu_ms_per_mib_one_node\":%.1f,"
        "\"relay_cpu_ms_per_mib_two_nodes\":%.1f,\"idle_rooms\":%d,"
        "\"idle_rooms_held\":%d,\"node_rss_growth_kib\":[%ld,%ld,%ld],"
        "\"node_kib_per_idle_room\":%.2f,\"nats_subscriptions_per_idle_room\":%.3f,"
        "\"nats_server_kib_per_idle_room\":%.2f,\"met\":%s}\n",
        mib, rateOne, rateTwo, ratio, kGoalThroughputRatio, echoOne,
        percentile(oneNode.echoMs, 0.99), echoTwo, percentile(twoNodes.echoMs, 0.99), echoAdded,
        kGoalEchoAddedMs, natsMs, median(oneNode.relayCpuMsPerMib),
        median(twoNodes.relayCpuMsPerMib), kIdleRooms, held, nodeGrowth[0], nodeGrowth[1],
        nodeGrowth[2], kibPerRoom, subsPerRoom, natsKibPerRoom, met ? "true" : "false");
    return 0;
}
