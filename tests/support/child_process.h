// A real binary started by a test, with its standard output and error kept in files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

class ChildProcess {
  public:
    // Starts `program` with `args`; `env` entries ("K=V") are added to (or replace those of) the
    // test's environment. Output files go into `dir`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const std::vector<std::string>& env = {},
                 const std::string& stdinText = "");
    ~ChildProcess();  // kills and reaps the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error (the daemon's log) so far

    // Waits until standard error contains `text`.
    bool waitForErr(const std::string& text, double seconds = 10.0) const;
    bool waitForOut(const std::string& text, double seconds = 10.0) const;
    // Waits for the exit; the exit status (-1 after a signal), or nothing on time-out.
    std::optional<int> wait(double seconds = 10.0);
    bool running();
    void signal(int sig);
    void kill();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string outPath_, errPath_;
};

}  // namespace ostrel::test
