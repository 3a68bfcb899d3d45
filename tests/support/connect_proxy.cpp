#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/tcp_forwarder.h"

namespace ostrel::test {

ConnectProxy::ConnectProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listenFd_);
    for (int fd : fds_)
        ::close(fd);
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return auths_;
}

void ConnectProxy::acceptLoop() {
    while (!stop_) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(c);
        threads_.emplace_back([this, c] { tunnel(c); });
    }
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
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, bad.data(), bad.size());
        ::close(upstream);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(upstream);
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    pumpBytes(client, upstream, stop_);
}

}  // namespace ostrel::test
