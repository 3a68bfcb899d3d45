// Test isolation: every test gets its own HOME and TMUX_TMPDIR in a fresh temporary directory,
// so no test touches the real ~/.ostrel, ~/.claude or a user's tmux server.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

class TestEnv {
  public:
    TestEnv();   // creates the directories and points HOME and TMUX_TMPDIR at them
    ~TestEnv();  // ends the isolated tmux server, restores the variables, removes the directory
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    const std::string& tmuxDir() const { return tmux_; }
    std::string stateDir() const { return home_ + "/.ostrel"; }

    // Runs tmux against the isolated server; returns its standard output ("" on failure).
    std::string tmux(const std::vector<std::string>& args) const;
    // Whether the isolated tmux server has a session of that name.
    bool hasSession(const std::string& name) const;

  private:
    std::string root_, home_, tmux_;
    std::string oldHome_, oldTmux_;
    bool hadHome_ = false, hadTmux_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();
// A plain TCP connection to 127.0.0.1:`port` (TCP_NODELAY set), with a receive buffer of
// `receiveBuffer` bytes when it is not 0 (a phone on a slow link reads little at a time); -1 on
// failure.
int dialLoopback(unsigned short port, int receiveBuffer = 0);
// As dialLoopback, from the loopback address `source` ("127.0.0.2"): another client's address.
int dialLoopbackFrom(const std::string& source, unsigned short port);
// Whether `port` on 127.0.0.1 can be bound right now.
bool portFree(unsigned short port);

// Processes whose parent is `pid`, with their state letters ('S', 'Z', ...).
std::vector<std::pair<int, char>> childrenOf(int pid);
// The bytes process `pid` has read so far (rchar of /proc/PID/io), -1 when unknown.
long long bytesRead(int pid);

// Arguments of /usr/bin/env that run `program` with `args` in an otherwise empty environment
// ("env -i"): only the isolated HOME and TMUX_TMPDIR, PATH=/usr/bin:/bin and `extra` ("K=V").
std::vector<std::string> bareArgs(const TestEnv& env, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra = {});

// Path of a built program (ostrel-daemon, ostrel-relay, ...).
std::string binPath(const std::string& name);

// Reads a whole file ("" when missing).
std::string slurp(const std::string& path);
// How many times `needle` stands in `s`, overlapping ones counted.
std::size_t countOf(const std::string& s, const std::string& needle);
void spit(const std::string& path, const std::string& content);

// Polls `pred` every 20 ms until it holds or `seconds` pass.
template <class Pred>
bool eventually(Pred pred, double seconds = 10.0);

}  // namespace ostrel::test

#include <chrono>
#include <thread>

template <class Pred>
bool ostrel::test::eventually(Pred pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}
