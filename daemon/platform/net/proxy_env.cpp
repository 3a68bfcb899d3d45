#include "daemon/platform/net/proxy_env.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

namespace ostrel {

std::optional<std::string> processEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

namespace {

std::string firstSet(const EnvLookup& env, const std::string& upper, const std::string& lowerName) {
    if (auto v = env(upper); v && !v->empty()) return *v;
    if (auto v = env(lowerName); v && !v->empty()) return *v;
    return "";
}

struct IpAddr {
    int family = 0;
    unsigned char bytes[16] = {};
};

std::optional<IpAddr> parseIp(const std::string& s) {
    IpAddr ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
        ip.family = AF_INET6;
        return ip;
    }
    return std::nullopt;
}

bool isLoopback(const IpAddr& ip) {
    if (ip.family == AF_INET) return ip.bytes[0] == 127;
    static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(ip.bytes, ip.bytes + 16, v6loop)) return true;
    // IPv4-mapped loopback, ::ffff:127.x.x.x
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(ip.bytes, ip.bytes + 12, mapped) && ip.bytes[12] == 127;
}

bool inCidr(const IpAddr& ip, const std::string& cidr) {
    auto slash = cidr.find('/');
    auto net = parseIp(cidr.substr(0, slash));
    if (!net || net->family != ip.family) return false;
    int bits = std::atoi(cidr.c_str() + slash + 1);
    int max = ip.family == AF_INET ? 32 : 128;
    if (bits < 0 || bits > max) return false;
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((ip.bytes[byte] >> bit) & 1) != ((net->bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Whether NO_PROXY exempts host:port.
bool exempt(const std::string& noProxy, const std::string& host, const std::string& port) {
    auto ip = parseIp(host);
    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t end = noProxy.find(',', start);
        std::string entry =
            trim(noProxy.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? noProxy.size() + 1 : end + 1;
        if (entry.empty()) continue;
        for (auto& c : entry)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (ip && inCidr(*ip, entry)) return true;
            continue;
        }
        // An optional port: "host:port", "[v6]:port".
        std::string entryHost = entry, entryPort;
        if (!entry.empty() && entry.front() == '[') {
            auto close = entry.find(']');
            entryHost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
                entryPort = entry.substr(close + 2);
            }
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            auto colon = entry.find(':');
            entryHost = entry.substr(0, colon);
            entryPort = entry.substr(colon + 1);
        }
        // Without a host (":8080", "[", "[]:80") the entry is malformed and exempts nothing.
        if (entryHost.empty()) continue;
        if (!entryPort.empty() && entryPort != port) continue;
        if (auto eip = parseIp(entryHost)) {
            if (ip && ip->family == eip->family &&
                std::equal(ip->bytes, ip->bytes + 16, eip->bytes)) {
                return true;
            }
            continue;
        }
        if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
        if (entryHost.front() == '.') {
            // ".example.com" covers the subdomains only.
            if (host.size() > entryHost.size() &&
                host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
                return true;
            }
            continue;
        }
        // "example.com" covers the domain and its subdomains.
        if (host == entryHost) return true;
        if (host.size() > entryHost.size() &&
            host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0 &&
            host[host.size() - entryHost.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::optional<Url>> proxyFor(const Url& target, const EnvLookup& env) {
    if (target.host == "localhost") return std::optional<Url>();
    if (auto ip = parseIp(target.host); ip && isLoopback(*ip)) return std::optional<Url>();
    bool secure = target.scheme == "https" || target.scheme == "wss";
    std::string proxy = secure ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                               : firstSet(env, "HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return std::optional<Url>();
    if (exempt(firstSet(env, "NO_PROXY", "no_proxy"), target.host, target.port)) {
        return std::optional<Url>();
    }
    std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto url = parseUrl(text);
    if (!url) return Error{"invalid proxy address " + proxy};
    if (url->scheme != "http") return Error{"proxy: unsupported scheme " + url->scheme};
    return std::optional<Url>(*url);
}

}  // namespace ostrel
