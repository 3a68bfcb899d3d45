// A small HTTP CONNECT proxy on 127.0.0.1 for tests. Whatever host a client asks for, the tunnel
// goes to 127.0.0.1 on the requested port, so a test can use a name that does not resolve.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class ConnectProxy {
  public:
    ConnectProxy();   // listens on a free loopback port
    ~ConnectProxy();  // stops accepting and closes every tunnel

    unsigned short port() const { return port_; }
    // The CONNECT targets and Proxy-Authorization values seen so far.
    std::vector<std::string> targets() const;
    std::vector<std::string> authorizations() const;

  private:
    void acceptLoop();
    void tunnel(int client);

    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> targets_, auths_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ostrel::test
