// Programs started on a new pseudo-terminal: what the child finds (its controlling terminal, its
// session, its descriptors, its signals, the window size) and how a program that cannot run is
// reported. The child describes itself on the terminal, read as a user's client would read it;
// its descriptors are listed from outside while it waits for a line of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "daemon/platform/os/process.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

// What the child writes until `mark` appears, or else until its side of the terminal closes (at
// most `seconds`).
std::string readUntil(int master, const std::string& mark, double seconds = 10) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!mark.empty() && out.find(mark) != std::string::npos) break;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the last process on the secondary side has gone
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string lineAfter(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find_first_of("\r\n", at) - at);
}

TEST(PtyChild, LeadsASessionOnTheTerminalWithOnlyItsThreeDescriptors) {
    test::TestEnv env;
    // The daemon ignores SIGPIPE and holds descriptors that are not close-on-exec; neither may
    // reach the program.
    ignoreSigpipe();
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);

    const std::string script =
        "echo tty=$(tty); set -- $(cut -d' ' -f6,8 /proc/$$/stat); echo sid=$1 fg=$2 pid=$$; "
        "echo size=$(stty size); echo sigign=$(grep SigIgn /proc/$$/status | cut -f2); "
        "echo ready; read line";
    auto child = startOnPty("/bin/sh", {"-c", script}, environWith("TERM", "xterm"), 33, 101);
    ::close(stray);
    ASSERT_TRUE(child) << child.message();
    std::string out = readUntil(child->master, "ready\r\n");
    std::set<int> fds;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid) + "/fd"))
        fds.insert(std::stoi(e.path().filename().string()));
    ASSERT_EQ(::write(child->master, "\n", 1), 1);
    out += readUntil(child->master, "");
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    char secondary[128] = {};
    ASSERT_EQ(::ptsname_r(child->master, secondary, sizeof secondary), 0);
    ::close(child->master);

    EXPECT_EQ(lineAfter(out, "tty"), secondary) << out;
    const std::string pid = std::to_string(child->pid);
    EXPECT_EQ(lineAfter(out, "sid"), pid + " fg=" + pid + " pid=" + pid) << out;
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(lineAfter(out, "size"), "33 101") << out;
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    const unsigned long long ignored = std::stoull(lineAfter(out, "sigign"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PtyChild, AProgramThatCannotRunIsAnErrorAndLeavesNoChild) {
    test::TestEnv env;
    const std::string notProgram = env.root() + "/not-a-program";
    test::spit(notProgram, "just text\n");
    ::chmod(notProgram.c_str(), 0644);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {env.root() + "/missing",
         "fork/exec " + env.root() + "/missing: No such file or directory"},
        {notProgram, "fork/exec " + notProgram + ": Permission denied"},
    };
    for (const auto& c : cases) {
        auto child = startOnPty(c.path, {}, environWith("TERM", "xterm"), 24, 80);
        ASSERT_FALSE(child) << c.path;
        EXPECT_EQ(child.message(), c.message);
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind for " << c.path;
    }
}

}  // namespace
}  // namespace ostrel
