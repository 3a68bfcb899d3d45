#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "tests/support/test_env.h"

extern char** environ;

namespace ostrel::test {

namespace {
std::atomic<int> gCounter{0};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, const std::vector<std::string>& env,
                           const std::string& stdinText) {
    int n = gCounter++;
    outPath_ = dir + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".out";
    errPath_ = dir + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".err";
    std::string inPath = dir + "/child-" + std::to_string(n) + ".in";
    spit(inPath, stdinText);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env) {
            if (x.substr(0, x.find('=')) == key) replaced = true;
        }
        if (!replaced) envStore.push_back(entry);
    }
    for (const auto& x : env)
        envStore.push_back(x);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    kill();
}

std::string ChildProcess::out() const {
    return slurp(outPath_);
}
std::string ChildProcess::err() const {
    return slurp(errPath_);
}

bool ChildProcess::waitForErr(const std::string& text, double seconds) const {
    return eventually([&] { return err().find(text) != std::string::npos; }, seconds);
}
bool ChildProcess::waitForOut(const std::string& text, double seconds) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, seconds);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(double seconds) {
    if (!eventually([&] { return !running(); }, seconds)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

void ChildProcess::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
}

}  // namespace ostrel::test
