// A small HTTP CONNECT proxy on 127.0.0.1 for tests. Whatever host a client asks for, the tunnel
// goes to 127.0.0.1 on the requested port, so a test can use a name that does not resolve.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/tcp_forwarder.h"

namespace ostrel::test {

class ConnectProxy {
  public:
    ConnectProxy();  // listens on a free loopback port; destroyed, closes every tunnel

    unsigned short port() const { return server_.port(); }
    // The CONNECT targets and Proxy-Authorization values seen so far.
    std::vector<std::string> targets() const;
    std::vector<std::string> authorizations() const;

  private:
    void tunnel(int client);

    mutable std::mutex mu_;
    std::vector<std::string> targets_, auths_;
    LoopbackServer server_;  // last: its threads end before what they use goes
};

}  // namespace ostrel::test
