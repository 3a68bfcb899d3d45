// Web Push from the real ostrel-relay: one signed push naming 1,000 browser subscriptions, each
// with its own P-256 key and auth secret, delivered to a push service stand-in on loopback. Wall
// time from the push request to the last delivery's arrival at the stand-in, and the relay's CPU
// time (user + system, /proc/PID/stat) over that push per message. Prints one JSON line.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "bench/common/bench_terminal.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/net/http_client.h"
#include "tests/tools/tools_fixture.h"

using namespace ostrel;
using namespace ostrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSubscriptions = 1000;
constexpr int kWarmUpSubscriptions = 100;
constexpr double kGoalWallMs = 1000;
constexpr double kGoalCpuUs = 150;
// How long the benchmark waits for the deliveries and the relay's log line before giving up.
constexpr auto kDeliveryLimit = std::chrono::seconds(30);

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Stands in for a phone's push service (FCM, Mozilla's, Apple's): an HTTP/1.1 server on
// loopback that reads each POST whole, counts it, and answers 201 Created on the same
// connection, which it keeps open for the next request. One thread, poll over the connections.
class PushServiceStandIn {
  public:
    PushServiceStandIn() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 128) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::exit(1);
        }
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PushServiceStandIn() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_)
            ::close(c.fd);
        ::close(listen_);
    }

    unsigned short port = 0;
    std::atomic<int> requests{0};
    std::atomic<int> delivered{0};             // encrypted, VAPID-authorised messages
    std::atomic<int> connections{0};           // accepted over the whole run
    std::atomic<std::int64_t> lastArrival{0};  // steady clock, nanoseconds

  private:
    struct Conn {
        int fd;
        std::string in;
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const auto& c : conns_)
                fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    noDelay(fd);
                    conns_.push_back({fd, {}});
                    ++connections;
                }
            }
            std::vector<int> closed;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Conn& c = conns_[i - 1];
                char buf[65536];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed.push_back(c.fd);
                    continue;
                }
                if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
                while (answerOne(c)) {
                }
            }
            for (int fd : closed) {
                ::close(fd);
                std::erase_if(conns_, [fd](const Conn& c) { return c.fd == fd; });
            }
        }
    }

    // Takes one whole request off the connection's input and answers it; false when none is
    // complete yet.
    bool answerOne(Conn& c) {
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = c.in.substr(0, end + 2);
        for (char& ch : head)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t length = 0;
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        if (c.in.size() < end + 4 + length) return false;
        const bool valid = head.starts_with("post ") &&
                           head.find("\r\ncontent-encoding: aes128gcm\r\n") != std::string::npos &&
                           head.find("\r\nauthorization: vapid t=") != std::string::npos &&
                           length > 86 + 16;
        c.in.erase(0, end + 4 + length);
        lastArrival = Clock::now().time_since_epoch().count();
        if (valid) ++delivered;
        ++requests;
        static constexpr char kAnswer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        return true;
    }

    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<Conn> conns_;
    std::thread thread_;
};

// A browser's subscription as a phone registers it: a fresh P-256 key pair and auth secret.
std::string subscriptionToken(const std::string& endpoint) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    unsigned char pub[65];
    std::size_t len = 0;
    Bytes auth(16);
    if (key == nullptr ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub,
                                        &len) <= 0 ||
        len != sizeof pub || RAND_bytes(auth.data(), static_cast<int>(auth.size())) != 1) {
        std::exit(1);
    }
    EVP_PKEY_free(key);
    Json j = Json::object();
    j["endpoint"] = endpoint;
    j["p256dh"] = base64url(Bytes(pub, pub + sizeof pub));
    j["auth"] = base64url(auth);
    return "webpush:" + base64url(jsonDump(j));
}

// The body a daemon posts for its room, signed with the room's push key.
std::string pushBody(const test::ScriptedDaemon& d, const std::string& title,
                     const std::vector<std::string>& tokens) {
    const std::int64_t ts = unixSeconds();
    const std::string body = "Claude finished in app";
    Json j = Json::object();
    j["body"] = body;
    j["mac"] =
        base64url(hmacSha256(d.pushKey(), toBytes(pushSignedText(d.room(), ts, title, body))));
    j["machine"] = "benchbox";
    j["pub"] = base64url(d.key().pub);
    j["title"] = title;
    j["tokens"] = tokens;
    j["ts"] = ts;
    return jsonDump(j);
}

std::size_t countOf(const std::string& s, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
        ++n;
    return n;
}

bool post(unsigned short relayPort, const std::string& room, const std::string& body) {
    auto res = httpPost("http://127.0.0.1:" + std::to_string(relayPort) + "/push/" + room,
                        "application/json", body);
    return res && res->status == 202;
}

}  // namespace

int main() {
    Sandbox box("web_push");
    PushServiceStandIn service;
    const unsigned short relayPort = freeLoopbackPort();
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.port);
    Child relay(box.bin + "/ostrel-relay",
                {"--listen", "127.0.0.1:" + std::to_string(relayPort), "--web", "none", "--state",
                 box.root + "/relay-state", "--vapid-subject", "mailto:bench@example.org",
                 "--push-allow", "127.0.0.1:" + std::to_string(service.port)},
                box.root + "/relay.log");
    auto fail = [&](const std::string& why) {
        std::printf("{\"bench\":\"web_push\",\"error\":%s}\n", jsonDump(Json(why)).c_str());
        return 1;
    };
    if (!relay.waitForErr("listening on")) return fail("the relay did not start");

    // The daemon of one room, scripted: it authenticates and so holds the room's push key.
    test::ScriptedDaemon daemon(relayPort);
    if (!daemon.join() || !relay.waitForErr("room " + daemon.room() + ": daemon authenticated")) {
        return fail("the daemon did not join its room");
    }

    std::vector<std::string> tokens;
    for (int i = 0; i < kSubscriptions; ++i)
        tokens.push_back(subscriptionToken(origin + "/s/" + std::to_string(i)));

    // A smaller push first, as a running relay has made before: the HTTP client is loaded, the
    // origin's VAPID token signed, and every worker has started and connected.
    std::vector<std::string> warmUp;
    for (int i = 0; i < kWarmUpSubscriptions; ++i)
        warmUp.push_back(subscriptionToken(origin + "/warm-up/" + std::to_string(i)));
    const std::string line = "web push for room " + daemon.room() + ":";
    if (!post(relayPort, daemon.room(), pushBody(daemon, "warm-up", warmUp)) ||
        !relay.waitForErr(line, 10)) {
        return fail("the warm-up push was not delivered");
    }
    const int before = service.requests.load();
    const int deliveredBefore = service.delivered.load();
    const int connectionsBefore = service.connections.load();

    const double cpu0 = cpuMicros(relay.pid);
    const auto t0 = Clock::now();
    if (!post(relayPort, daemon.room(), pushBody(daemon, "bench", tokens))) {
        return fail("the push was refused");
    }
    const auto limit = t0 + kDeliveryLimit;
    while (service.requests.load() - before < kSubscriptions && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The push's work ends with its log line.
    while (countOf(relay.err(), line) < 2 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu1 = cpuMicros(relay.pid);

    const int delivered = service.delivered.load() - deliveredBefore;
    const int connections = service.connections.load() - connectionsBefore;
    const double wallMs = std::chrono::duration<double, std::milli>(
                              Clock::duration(service.lastArrival.load()) - t0.time_since_epoch())
                              .count();
    const double cpuUs = (cpu1 - cpu0) / kSubscriptions;
    const bool met = delivered == kSubscriptions && wallMs <= kGoalWallMs && cpuUs <= kGoalCpuUs;
    std::printf(
        "{\"bench\":\"web_push\",\"subscriptions\":%d,\"delivered\":%d,\"connections\":%d,"
        "\"wall_ms\":%.1f,\"relay_cpu_ms\":%.1f,\"relay_cpu_us_per_message\":%.1f,"
        "\"goal_wall_ms\":%.0f,\"goal_cpu_us\":%.0f,\"met\":%s}\n",
        kSubscriptions, delivered, connections, wallMs, (cpu1 - cpu0) / 1000, cpuUs, kGoalWallMs,
        kGoalCpuUs, met ? "true" : "false");
    return 0;
}
