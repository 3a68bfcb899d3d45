#include "tests/support/relay_process.h"

#include <cstdio>
#include <utility>

namespace ostrel::test {

RelayProcess::RelayProcess(std::string dir, std::vector<std::string> fixedArgs, unsigned short port)
    : dir_(std::move(dir)), fixedArgs_(std::move(fixedArgs)), port_(port) {}

void RelayProcess::launch(std::vector<std::string> args, std::vector<std::string> env) {
    args_ = std::move(args);
    env_ = std::move(env);
    std::vector<std::string> all(launcher.empty() ? launcher.end() : launcher.begin() + 1,
                                 launcher.end());
    if (!launcher.empty()) all.push_back(program);
    all.push_back("--listen");
    all.push_back("127.0.0.1:" + std::to_string(port_));
    all.insert(all.end(), fixedArgs_.begin(), fixedArgs_.end());
    all.insert(all.end(), args_.begin(), args_.end());
    proc_.reset();
    proc_ = std::make_unique<ChildProcess>(launcher.empty() ? program : launcher.front(), all, dir_,
                                           env_);
}

bool RelayProcess::start(std::vector<std::string> args, std::vector<std::string> env,
                         double seconds) {
    launch(std::move(args), std::move(env));
    if (proc_->waitForErr(readyLine, seconds)) return true;
    std::fprintf(stderr, "ostrel-relay on port %u did not say \"%s\":\n%s\n", port_,
                 readyLine.c_str(), proc_->err().c_str());
    return false;
}

void RelayProcess::stop() {
    if (proc_) proc_->kill();
}

bool RelayProcess::restart() {
    stop();
    return start(args_, env_);
}

std::string RelayProcess::url() const {
    return "ws://127.0.0.1:" + std::to_string(port_);
}

std::string RelayProcess::httpURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RelayProcess::log() const {
    return proc_ ? proc_->err() : "";
}

bool RelayProcess::waitForLog(const std::string& text, double seconds) const {
    return proc_ && proc_->waitForErr(text, seconds);
}

}  // namespace ostrel::test
