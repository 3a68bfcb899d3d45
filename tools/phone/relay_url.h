// WebSocket URLs of the relay: the base URL a daemon was paired through, and the room URL a
// phone dials ("<base>/room/<room>?role=client", plain concatenation as the daemon does it).
#pragma once

#include <string>

#include "daemon/platform/base/result.h"

namespace ostrel::phone {

struct WsURL {
    bool tls = false;       // wss://
    std::string host;       // without brackets for IPv6
    std::string port;       // given or the scheme's default
    std::string hostField;  // the Host header: host, and the port when one was given
    std::string target;     // path and query, at least "/"
};

// Parses a ws:// or wss:// URL.
Result<WsURL> parseWsURL(const std::string& url);

// The URL of a room for a phone.
std::string roomURL(const std::string& relayBase, const std::string& room);

}  // namespace ostrel::phone
