// A real ostrel-relay started by a test on a free loopback port: the one way the tests launch a
// relay, so that its listening address, its ready line and its log are read the same everywhere.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel::test {

class RelayProcess {
  public:
    // A relay whose output files go into `dir`, listening on `port` of 127.0.0.1 once started,
    // with `fixedArgs` before the arguments of each start.
    explicit RelayProcess(std::string dir, std::vector<std::string> fixedArgs = {},
                          unsigned short port = freePort());

    // Set before a start: the program run (the built ostrel-relay by default), a program that
    // runs it with its arguments after its own (prlimit, say), and the log line that says the
    // relay is ready.
    std::string program = binPath("ostrel-relay");
    std::vector<std::string> launcher;
    std::string readyLine = "listening on";

    // Starts the relay with `args` after the fixed ones, `env` ("K=V") added to the test's
    // environment, and waits for the ready line; false (with the log on standard error) when it
    // does not come within `seconds`.
    bool start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
               double seconds = 10.0);
    // Starts the relay without waiting for anything (for a start that is refused).
    void launch(std::vector<std::string> args = {}, std::vector<std::string> env = {});
    // Kills and reaps the relay; nothing when none runs.
    void stop();
    // Starts it again on the same port with the arguments and environment of the last start.
    bool restart();

    unsigned short port() const { return port_; }
    std::string url() const;                                  // ws://127.0.0.1:PORT
    std::string httpURL(const std::string& path = "") const;  // http://127.0.0.1:PORT, then path

    // The process of the last start, and its log (standard error) so far.
    ChildProcess& process() { return *proc_; }
    const ChildProcess& process() const { return *proc_; }
    std::string log() const;
    bool waitForLog(const std::string& text, double seconds = 10.0) const;
    pid_t pid() const { return proc_->pid(); }
    bool running() { return proc_ && proc_->running(); }
    void signal(int sig) { proc_->signal(sig); }

  private:
    std::string dir_;
    std::vector<std::string> fixedArgs_;
    unsigned short port_;
    std::vector<std::string> args_, env_;  // of the last start
    std::unique_ptr<ChildProcess> proc_;
};

}  // namespace ostrel::test
