// Loopback TCP plumbing for tests: a listener that serves each connection on a thread of its own,
// and a forwarder built on it that carries every connection to a loopback port until the test
// cuts the connections open at that moment (a network blip between two processes); new
// connections are carried again afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

// Copies bytes both ways between two connected sockets until either side ends or `stop` is set
// (looked at every 200 ms), then shuts both down. The caller closes them.
void pumpBytes(int a, int b, const std::atomic<bool>& stop);

// A connection to `port` on 127.0.0.1, with TCP_NODELAY; -1 when refused.
int connectLoopback(unsigned short port);

// Listens on a free port of 127.0.0.1 and hands each connection to `serve` on a thread of its
// own. The sockets it accepted, and those given to track(), are shut down by shutDownAll() and
// closed when it is destroyed, after every thread has ended. Its owner declares it after whatever
// `serve` uses, so that it goes first.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int client)> serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    const std::atomic<bool>& stopping() const { return stop_; }
    void track(int fd);
    void shutDownAll();

  private:
    void acceptLoop();

    std::function<void(int)> serve_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

class TcpForwarder {
  public:
    explicit TcpForwarder(unsigned short target);  // listens on a free loopback port

    unsigned short port() const { return server_.port(); }
    // Ends every connection carried so far, from both sides at once.
    void cut() { server_.shutDownAll(); }

  private:
    void forward(int client);

    unsigned short target_;
    LoopbackServer server_;
};

}  // namespace ostrel::test
