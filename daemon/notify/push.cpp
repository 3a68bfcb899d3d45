#include "daemon/notify/push.h"

#include <ctime>
#include <exception>
#include <thread>

#include "daemon/config/settings.h"
#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/net/http_client.h"

namespace ostrel {

namespace {

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string pushURL(std::string_view relayURL, std::string_view room) {
    std::string url(relayURL);
    replaceFirst(url, "wss://", "https://");
    replaceFirst(url, "ws://", "http://");
    url += "/push/";
    url += room;
    return url;
}

std::string pushBody(const std::string& title, const std::string& body, const Bytes& mac,
                     const std::string& machine, const Bytes& pub,
                     const std::vector<std::string>& tokens, std::int64_t ts) {
    Json msg = Json::object();
    msg["body"] = body;
    msg["mac"] = base64url(mac);
    msg["machine"] = machine;
    msg["pub"] = base64url(pub);
    msg["title"] = title;
    msg["tokens"] = tokens;
    msg["ts"] = ts;
    return jsonDump(msg);
}

void sendPush(const PushSource& source, const std::string& title, const std::string& body) {
    std::vector<std::string> tokens = loadDeviceTokens();
    if (tokens.empty()) return;
    Bytes key = source.pushKey ? source.pushKey() : Bytes{};
    if (key.empty()) {
        logLine("push: not connected to relay yet");
        return;
    }
    const std::string room = roomID(source.dPub);
    const std::int64_t ts = static_cast<std::int64_t>(std::time(nullptr));
    Bytes mac = hmacSha256(key, toBytes(pushSignedText(room, ts, title, body)));
    std::string payload = pushBody(title, body, mac, settings().name, source.dPub, tokens, ts);
    const std::string url = pushURL(source.url, room);

    HttpPostOptions options;
    options.timeout = kPushTimeout;
    options.bodyLimit = kPushAnswerLogBytes;
    auto res = httpPost(url, "application/json", payload, options);
    if (!res) {
        logLine("push: " + res.message());
        return;
    }
    if (res->status < 300) {
        logLine("push sent: " + title);
        return;
    }
    // The answer is the server's text: its control characters are escaped, so it stays on the
    // one line of this event.
    logLine("push: POST " + url + " -> " + std::to_string(res->status) + " " +
            escapeControls(trimSpace(res->body)));
}

void startPush(std::shared_ptr<const PushSource> source, std::string title, std::string body) {
    auto run = [source = std::move(source), title = std::move(title), body = std::move(body)] {
        try {
            sendPush(*source, title, body);
        } catch (const std::exception& e) {
            logLine(std::string("push: ") + e.what());
        }
    };
    // One thread per push, ended with it: pushes overlap freely, and one that the relay holds
    // up to the time limit delays nothing else.
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        logLine(std::string("push: ") + e.what());
    }
}

}  // namespace ostrel
