// What the relay's tests share besides the fixture: a phone as a plain WebSocket client that joins
// its room and greets the daemon, signed push bodies, and looking into the relay's log and curl's
// answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/platform/base/unix_time.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {

// The last line of curl's answer: the status.
inline std::string lastLine(const std::string& s) {
    std::string t = s;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Whether some line of the log contains all of `parts`, waiting for it to appear.
inline bool logHasLine(const ChildProcess& p, const std::vector<std::string>& parts,
                       double seconds = 10.0) {
    return eventually(
        [&] {
            std::istringstream in(p.err());
            for (std::string line; std::getline(in, line);) {
                if (std::all_of(parts.begin(), parts.end(), [&](const std::string& x) {
                        return line.find(x) != std::string::npos;
                    })) {
                    return true;
                }
            }
            return false;
        },
        seconds);
}

// A phone: a plain WebSocket client of a room.
struct Phone {
    WsClient ws;
    bool join(unsigned short port, const std::string& room) {
        return ws.connect(port, RelayFixture::roomTarget(room, "client"));
    }
    std::optional<std::string> next(double seconds = 10) {
        auto m = ws.read(seconds);
        if (!m) return std::nullopt;
        return m->data;
    }
};

// The daemon's next frame from a phone, as text.
inline std::optional<std::pair<std::uint32_t, std::string>> nextFrame(ScriptedDaemon& d,
                                                                      double seconds = 10) {
    auto m = d.next(seconds);
    if (!m || m->left) return std::nullopt;
    return std::make_pair(m->client, toString(m->frame));
}

// Asks for presence until the room's daemon is seen from the phone's relay.
inline bool seesDaemon(Phone& p, double seconds = 10) {
    return eventually(
        [&] {
            if (!p.ws.sendText("{\"type\":\"presence\"}")) return false;
            auto m = p.next(2);
            return m && *m == "{\"type\":\"presence\",\"daemon\":true}";
        },
        seconds);
}

// A phone joins the room of `d` on the relay at `port`, waits until that relay sees the daemon and
// says `text`: the client number the daemon heard it from, once it has.
inline std::optional<std::uint32_t> greets(Phone& p, unsigned short port, ScriptedDaemon& d,
                                           const std::string& text) {
    if (!p.join(port, d.room()) || !seesDaemon(p) || !p.ws.sendBinary(text)) return std::nullopt;
    auto f = nextFrame(d);
    if (!f || f->second != text) return std::nullopt;
    return f->first;
}

// As greets, and then the daemon answers `reply` and the phone hears it.
inline bool talksWith(Phone& p, unsigned short port, ScriptedDaemon& d, const std::string& text,
                      const std::string& reply) {
    auto client = greets(p, port, d, text);
    return client && d.sendTo(*client, toBytes(reply)) && p.next() == reply;
}

// The body a daemon posts, signed with `key` for `room`.
inline std::string pushBody(const Bytes& key, const std::string& room, const Bytes& pub,
                            const std::string& title, const std::string& body, std::int64_t ts,
                            const std::vector<std::string>& tokens) {
    std::string signedText = room + "\n" + std::to_string(ts) + "\n" + title + "\n" + body;
    Json j = Json::object();
    j["body"] = body;
    j["mac"] = base64url(hmacSha256(key, toBytes(signedText)));
    j["machine"] = "testbox";
    j["pub"] = base64url(pub);
    j["title"] = title;
    j["tokens"] = tokens;
    j["ts"] = ts;
    return jsonDump(j);
}

}  // namespace ostrel::test
