#include "tests/support/connect_proxy.h"

#include <unistd.h>

#include <cstdlib>

namespace ostrel::test {

ConnectProxy::ConnectProxy() : server_([this](int client) { tunnel(client); }) {}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return auths_;
}

void ConnectProxy::tunnel(int client) {
    // The request head, read byte by byte so nothing after it is consumed.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (::read(client, &ch, 1) != 1) return;
        head += ch;
    }
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (head.rfind("CONNECT ", 0) != 0 || sp2 == std::string::npos) return;
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string auth;
    if (auto a = head.find("Proxy-Authorization: "); a != std::string::npos) {
        auth = head.substr(a + 21, head.find("\r\n", a) - a - 21);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
        auths_.push_back(auth);
    }
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    const int upstream = connectLoopback(static_cast<unsigned short>(port));
    if (upstream < 0) {
        std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, bad.data(), bad.size());
        return;
    }
    server_.track(upstream);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    pumpBytes(client, upstream, server_.stopping());
}

}  // namespace ostrel::test
