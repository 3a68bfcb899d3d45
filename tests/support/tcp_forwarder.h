// A TCP forwarder on 127.0.0.1 for tests: every connection made to it is carried to a loopback
// port, until the test cuts the connections open at that moment (a network blip between two
// processes); new connections are carried again afterwards.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

// Copies bytes both ways between two connected sockets until either side ends or `stop` is set
// (looked at every 200 ms), then shuts both down. The caller closes them.
void pumpBytes(int a, int b, const std::atomic<bool>& stop);

class TcpForwarder {
  public:
    explicit TcpForwarder(unsigned short target);  // listens on a free loopback port
    ~TcpForwarder();                               // stops accepting and closes every tunnel
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    unsigned short port() const { return port_; }
    // Ends every connection carried so far, from both sides at once.
    void cut();

  private:
    void acceptLoop();

    unsigned short target_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ostrel::test
