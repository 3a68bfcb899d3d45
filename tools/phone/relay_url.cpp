#include "tools/phone/relay_url.h"

namespace ostrel::phone {

Result<WsURL> parseWsURL(const std::string& url) {
    WsURL u;
    std::string rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        u.tls = true;
        rest = url.substr(6);
    } else {
        return Error{"relay URL " + url + " is not ws:// or wss://"};
    }
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.front() == '?') u.target.insert(0, "/");
    if (authority.find('@') != std::string::npos) {
        return Error{"relay URL " + url + ": user information is not supported"};
    }
    u.hostField = authority;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return Error{"relay URL " + url + ": bad host"};
        u.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error{"relay URL " + url + ": bad host"};
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return Error{"relay URL " + url + ": missing host"};
    if (port.empty()) {
        port = u.tls ? "443" : "80";
    } else if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
               std::stoul(port) > 65535) {
        return Error{"relay URL " + url + ": bad port"};
    }
    u.port = port;
    return u;
}

std::string roomURL(const std::string& relayBase, const std::string& room) {
    return relayBase + "/room/" + room + "?role=client";
}

}  // namespace ostrel::phone
