// A real ostrel-daemon on a free loopback port, in an isolated HOME and tmux server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/platform/os/process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel::test {

struct DaemonFixture {
    TestEnv env;
    unsigned short port = freePort();
    std::unique_ptr<ChildProcess> daemon;
    std::string token = "test-token-0123";
    // Start the daemon as `env -i` would, with no locale and nothing but HOME, TMUX_TMPDIR and
    // PATH, the way cron or a bare service manager starts it.
    bool bareEnvironment = false;

    // Starts the daemon with a shell as the session's command; waits for its listening line.
    bool start(std::vector<std::string> extra = {}, std::vector<std::string> envExtra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port),
                                         "--token",  token,
                                         "--cmd",    "sh",
                                         "--name",   "testbox"};
        args.insert(args.end(), extra.begin(), extra.end());
        envExtra.push_back("ENV=");
        envExtra.push_back("PS1=$ ");
        if (bareEnvironment) {
            daemon = std::make_unique<ChildProcess>(
                "/usr/bin/env", bareArgs(env, binPath("ostrel-daemon"), args, envExtra),
                env.root());
        } else {
            daemon = std::make_unique<ChildProcess>(binPath("ostrel-daemon"), args, env.root(),
                                                    envExtra);
        }
        return daemon->waitForErr("listening on") && waitForPort();
    }

    bool waitForPort() {
        return eventually([&] {
            auto r = runCapture(
                "/usr/bin/curl",
                {"-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/health"});
            return r && r->exitStatus == 0;
        });
    }

    std::string wsTarget(const std::string& query = "") const {
        return "/ws?token=" + token + (query.empty() ? "" : "&" + query);
    }

    // curl's answer: "STATUS\nBODY".
    std::string curl(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"-s", "-w", "\n%{http_code}"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = runCapture("/usr/bin/curl", all);
        return r ? r->output : "";
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

}  // namespace ostrel::test
