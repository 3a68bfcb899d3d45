// Shared by the relay's and the phone's tests: a real ostrel-relay on a free loopback port, and a
// daemon side scripted with the e2e library over a real WebSocket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/process.h"
#include "daemon/protocol/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_env.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {

// A relay in the test's own HOME, writing the pushes it would send to a file.
struct RelayFixture {
    TestEnv env;
    std::string pushLog = env.root() + "/push.log";
    RelayProcess relay{env.root(), {"--push-log", pushLog}};

    static std::string roomTarget(const std::string& room, const std::string& role) {
        return "/room/" + room + "?role=" + role;
    }

    // curl's answer: "BODY\nSTATUS".
    std::string curl(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"-s", "-w", "\n%{http_code}"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = runCapture("/usr/bin/curl", all);
        return r ? r->output : "";
    }
};

// A daemon's key pair and room, made fresh (the daemon's state directory is not involved).
struct DaemonKey {
    Bytes priv, pub;
    std::string room;
};
inline DaemonKey newDaemonKey() {
    auto kp = newKeypair();
    DaemonKey k{kp->priv, kp->pub, ""};
    k.room = roomID(k.pub);
    return k;
}

// The challenge as the relay sent it.
struct SeenChallenge {
    Bytes eph, nonce;
};
inline std::optional<SeenChallenge> parseChallenge(const std::string& text) {
    auto j = jsonParse(text);
    if (!j || !j->is_object() || j->value("type", "") != "challenge") return std::nullopt;
    auto eph = unbase64url(j->value("eph", ""));
    auto nonce = unbase64url(j->value("nonce", ""));
    if (!eph || !nonce) return std::nullopt;
    return SeenChallenge{*eph, *nonce};
}

// The answer a daemon gives, with the push key it derives.
struct Answer {
    std::string text;
    Bytes pushKey;
};
inline Answer answerFor(const SeenChallenge& c, const DaemonKey& key, const std::string& room) {
    Bytes shared = *ecdh(key.priv, c.eph);
    Bytes authKey = hkdf32(shared, "ostrel-relay-auth-v1", toBytes(room));
    Json j = Json::object();
    j["mac"] = base64url(hmacSha256(authKey, c.nonce));
    j["pub"] = base64url(key.pub);
    j["type"] = "auth";
    return Answer{jsonDump(j), hkdf32(shared, "ostrel-push-v1", toBytes(room))};
}

// The daemon side of a room, scripted step by step over a real WebSocket.
class ScriptedDaemon {
  public:
    explicit ScriptedDaemon(unsigned short port, DaemonKey key = newDaemonKey())
        : port_(port), key_(std::move(key)) {}

    const DaemonKey& key() const { return key_; }
    const std::string& room() const { return key_.room; }
    const Bytes& pushKey() const { return pushKey_; }
    WsClient& ws() { return ws_; }

    // Connects as the room's daemon and answers the challenge.
    bool join() {
        if (!ws_.connect(port_, "/room/" + key_.room + "?role=daemon")) return false;
        auto m = ws_.read();
        if (!m) return false;
        auto c = parseChallenge(m->data);
        if (!c) return false;
        Answer a = answerFor(*c, key_, key_.room);
        pushKey_ = a.pushKey;
        return ws_.sendText(a.text);
    }

    struct Msg {
        bool left = false;  // a "left" message; `client` names the phone
        std::uint32_t client = 0;
        Bytes frame;
    };
    // The next message from the relay: a phone's frame or a "left" message.
    std::optional<Msg> next(double seconds = 10) {
        auto m = ws_.read(seconds);
        if (!m) return std::nullopt;
        Msg out;
        if (!m->binary) {
            auto j = jsonParse(m->data);
            if (!j || j->value("type", "") != "left") return std::nullopt;
            out.left = true;
            out.client = j->value("client", 0u);
            return out;
        }
        auto parts = splitRelayMessage(m->data);
        if (!parts) return std::nullopt;
        out.client = parts->client;
        out.frame = toBytes(parts->payload);
        return out;
    }
    bool sendTo(std::uint32_t client, const Bytes& frame) {
        return ws_.sendBinary(relayMessage(client, frame));
    }

  private:
    unsigned short port_;
    DaemonKey key_;
    Bytes pushKey_;
    WsClient ws_;
};

}  // namespace ostrel::test
