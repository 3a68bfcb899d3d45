// The parts of an absolute URL that dialing needs:
// scheme://[user[:pass]@]host[:port][/path][?query]
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // percent-decoded "user:pass", or empty
    bool hasUserinfo = false;
    std::string host;      // lower case, without brackets for IPv6
    std::string port;      // explicit port, or the scheme's default
    bool hasPort = false;  // the URL names its port
    std::string target;    // path and query, "/" when empty
};

// Parses an absolute URL; nothing when it has no scheme or host. Default ports: ws/http 80,
// wss/https 443.
std::optional<Url> parseUrl(std::string_view text);

// "host:port", with IPv6 hosts in brackets.
std::string hostPort(const std::string& host, const std::string& port);

}  // namespace ostrel
