// The relay road on one machine: a real ostrel-daemon in relay mode, a real ostrel-relay, and
// phones played by the test (PhoneMirror over a WebSocket to the relay).
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "tests/daemon/e2e/phone_mirror.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_env.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {

struct RelayRoad {
    TestEnv env;
    RelayProcess relay{env.root()};
    unsigned short daemonPort = freePort();
    std::unique_ptr<ChildProcess> daemon;
    // Start the daemon as `env -i` would, with no locale and nothing but HOME, TMUX_TMPDIR and
    // PATH, the way cron or a bare service manager starts it.
    bool bareEnvironment = false;
    // A program that starts the daemon with its arguments after its own (prlimit, say).
    std::vector<std::string> launcher;

    // Starts the daemon in relay mode against `url` (the local relay by default).
    bool startDaemon(const std::string& url = "", std::vector<std::string> envExtra = {},
                     bool waitConnected = true) {
        std::vector<std::string> args = {"--relay",  url.empty() ? relay.url() : url,
                                         "--listen", "127.0.0.1:" + std::to_string(daemonPort),
                                         "--token",  "tok",
                                         "--cmd",    "sh",
                                         "--name",   "testbox"};
        envExtra.push_back("ENV=");
        if (bareEnvironment) {
            daemon = std::make_unique<ChildProcess>(
                "/usr/bin/env", bareArgs(env, binPath("ostrel-daemon"), args, envExtra),
                env.root());
        } else if (!launcher.empty()) {
            std::vector<std::string> all(launcher.begin() + 1, launcher.end());
            all.push_back(binPath("ostrel-daemon"));
            all.insert(all.end(), args.begin(), args.end());
            daemon = std::make_unique<ChildProcess>(launcher.front(), all, env.root(), envExtra);
        } else {
            daemon = std::make_unique<ChildProcess>(binPath("ostrel-daemon"), args, env.root(),
                                                    envExtra);
        }
        if (!waitConnected) return daemon->waitForErr("relay mode on: ");
        return daemon->waitForErr("relay: connected to room ");
    }

    std::string room() const {
        std::smatch m;
        std::string log = daemon->err();
        if (std::regex_search(log, m, std::regex("relay mode on: \\S+ room (\\S+)"))) return m[1];
        return "";
    }

    Bytes dPub() const {
        auto priv = unhex(std::string(trimSpace(slurp(env.stateDir() + "/identity"))));
        return *publicKeyOf(*priv);
    }

    // Number of log lines containing `text`.
    int logCount(const std::string& text) const {
        std::string log = daemon->err();
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            ++n;
        return n;
    }
};

// A phone played by the test, talking to the daemon through the relay.
struct TestPhone {
    PhoneMirror mirror;
    WsClient ws;
    std::unique_ptr<session> sess;
    std::string terminal;  // terminal output received so far

    bool connect(const RelayRoad& road) {
        return ws.connect(road.relay.port(), "/room/" + road.room() + "?role=client");
    }

    // Pairs through an open pairing window whose secret is read from the daemon's state.
    bool pair(const RelayRoad& road, std::string* name = nullptr) {
        auto window = jsonParse(slurp(road.env.stateDir() + "/pairing"));
        if (!window) return false;
        auto secret = unbase64url((*window)["s"].get<std::string>());
        ws.sendBinary(toString(mirror.pairRequest(*secret, road.dPub())));
        auto ack = ws.read(10);
        if (!ack || !ack->binary) return false;
        auto opened = mirror.openPairAck(*secret, toBytes(ack->data));
        if (!opened) return false;
        if (name) *name = *opened;
        return true;
    }

    bool handshake(const RelayRoad& road) {
        ws.sendBinary(toString(mirror.hs1(road.dPub())));
        for (;;) {
            auto hs2 = ws.read(10);
            if (!hs2) return false;
            if (!hs2->binary || hs2->data.empty() || hs2->data[0] != 0x04) continue;
            auto s = mirror.finish(toBytes(hs2->data));
            if (!s) return false;
            sess = std::move(*s);
            terminal.clear();
            return true;
        }
    }

    void sendInner(std::uint8_t kind, const std::string& body) {
        Bytes pt{kind};
        pt.insert(pt.end(), body.begin(), body.end());
        ws.sendBinary(toString(sess->sealData(pt)));
    }
    void control(const std::string& json) { sendInner(0x01, json); }
    void type(const std::string& keys) { sendInner(0x00, keys); }

    // The next inner message from the daemon (terminal output is collected on the way when
    // `kind` asks for something else). A frame that does not open fails the read.
    std::optional<Bytes> readInner(std::uint8_t kind, double seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            double left =
                std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            auto m = ws.read(left);
            if (!m) return std::nullopt;
            if (!m->binary) continue;
            auto pt = sess->openData(toBytes(m->data));
            if (!pt) {
                ADD_FAILURE() << "frame did not open: " << pt.message();
                return std::nullopt;
            }
            if (pt->empty()) continue;
            if ((*pt)[0] == 0x00) terminal.append(pt->begin() + 1, pt->end());
            if ((*pt)[0] == kind) return *pt;
        }
        return std::nullopt;
    }

    bool readTerminalUntil(const std::string& text, double seconds = 15) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (terminal.find(text) == std::string::npos) {
            double left =
                std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !readInner(0x00, left))
                return terminal.find(text) != std::string::npos;
        }
        return true;
    }

    // The session list answer's JSON.
    std::optional<Json> list() {
        control(R"({"type":"list"})");
        auto answer = readInner(0x01);
        if (!answer) return std::nullopt;
        return jsonParse(std::string(answer->begin() + 1, answer->end()));
    }

    bool shellReady() {
        type("echo rdy-$((2+3))\r");
        return readTerminalUntil("rdy-5", 20);
    }
};

// A daemon and relay running, and one paired phone connected and handshaken.
struct PairedRoad : RelayRoad {
    TestPhone phone;

    bool up() {
        if (!relay.start() || !startDaemon()) return false;
        return pairAndConnect(phone);
    }

    bool openWindow() {
        ChildProcess pair(binPath("ostrel-daemon"),
                          {"pair", "--json", "--relay", relay.url(), "--name", "testbox"},
                          env.root());
        return pair.wait() == 0;
    }

    bool pairAndConnect(TestPhone& p) {
        if (!openWindow()) return fail("pair --json failed");
        if (!p.connect(*this)) return fail("phone cannot reach the relay");
        std::string name;
        if (!p.pair(*this, &name) || name != "testbox") return fail("pairing failed: " + name);
        if (!p.handshake(*this)) return fail("handshake failed");
        return true;
    }

    bool fail(const std::string& why) {
        ADD_FAILURE() << why << "\n--- daemon log:\n"
                      << daemon->err() << "--- relay log:\n"
                      << relay.log();
        return false;
    }

    // tmux clients attached to the isolated server.
    int tmuxClients() const {
        std::string out = env.tmux({"list-clients", "-F", "#{client_pid}"});
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
};

}  // namespace ostrel::test
