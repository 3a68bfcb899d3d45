#include "tests/support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test {

namespace {

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

void pumpBytes(int a, int b, const std::atomic<bool>& stop) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    bool done = false;
    while (!stop && !done) {
        if (::poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            for (ssize_t off = 0; off < n;) {
                // A side that has gone must not end the test's process with SIGPIPE.
                ssize_t w =
                    ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    done = true;
                    break;
                }
                off += w;
            }
        }
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
}

LoopbackServer::LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    shutDownAll();
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listenFd_);
    for (int fd : fds_)
        ::close(fd);
}

void LoopbackServer::track(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
}

void LoopbackServer::shutDownAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::acceptLoop() {
    while (!stop_) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        noDelay(client);
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(client);
        threads_.emplace_back([this, client] { serve_(client); });
    }
}

TcpForwarder::TcpForwarder(unsigned short target)
    : target_(target), server_([this](int client) { forward(client); }) {}

void TcpForwarder::forward(int client) {
    const int upstream = connectLoopback(target_);
    if (upstream < 0) return;
    server_.track(upstream);
    pumpBytes(client, upstream, server_.stopping());
}

}  // namespace ostrel::test
