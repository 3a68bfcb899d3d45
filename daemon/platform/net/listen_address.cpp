#include "daemon/platform/net/listen_address.h"

#include <arpa/inet.h>

#include <cstddef>

namespace ostrel {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAlnum(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAddress(int family, const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(family, text.c_str(), buf) == 1;
}

// Dot-separated labels of letters, digits and hyphens, none empty, longer than 63 or starting or
// ending with a hyphen; at most 253 in all.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!isAlnum(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool validHost(std::string_view host, std::string& out) {
    if (host.empty()) return true;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        out = std::string(host.substr(1, host.size() - 2));
        return isAddress(AF_INET6, out);
    }
    out = std::string(host);
    // Digits and dots only is meant as an IPv4 address and must be one ("127.1" or "300.0.0.1"
    // would otherwise pass as a name).
    bool numeric = true;
    for (char c : host) {
        if (!isDigit(c) && c != '.') numeric = false;
    }
    if (numeric) return isAddress(AF_INET, out);
    return isHostName(host);
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error{"missing port in address"};
    std::string_view digits = address.substr(colon + 1);
    if (digits.empty()) return Error{"invalid port"};
    unsigned long port = 0;
    for (char c : digits) {
        if (!isDigit(c)) return Error{"invalid port"};
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return Error{"port out of range"};
    }
    ListenAddress out;
    out.port = static_cast<unsigned>(port);
    if (!validHost(address.substr(0, colon), out.host)) return Error{"invalid host"};
    return out;
}

}  // namespace ostrel
