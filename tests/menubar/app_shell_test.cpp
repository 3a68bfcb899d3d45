// The ostrel program itself: it starts the daemon with no user action, offers its menu in a
// window when the desktop has no tray, a second start brings the first forward and leaves one
// daemon, help and version need no display, and however it ends its children end with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/menubar/menubar_fixture.h"
#include "tests/support/child_process.h"

namespace ostrel::test {
namespace {

// Whether a process has ended: gone, or a zombie that nobody has reaped yet (an orphan's new
// parent may take its time).
bool processEnded(int pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

TEST(AppShell, NoTrayGivesAWindowAndASecondStartLeavesOneDaemon) {
    MenubarEnv m;
    const std::string launches = m.env.root() + "/launches";
    const std::string program = m.programBesideAFakeDaemon(launches);
    const std::string runtime = m.env.root() + "/run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime,
                                          "XDG_CONFIG_HOME=" + m.configDir};

    ChildProcess first(program, {}, m.env.root(), env);
    ASSERT_TRUE(first.waitForErr("no system tray; the menu is in the Ostrel window", 20))
        << first.err();
    ASSERT_TRUE(eventually([&] { return slurp(launches).size() > 0; }, 20));
    // Launch at login was switched on by the first run: the entry starts this program.
    EXPECT_NE(slurp(m.autostartEntry()).find("Exec=" + program + "\n"), std::string::npos);

    ChildProcess second(program, {}, m.env.root(), env);
    EXPECT_EQ(second.wait(20), 0) << second.err();
    EXPECT_NE(second.err().find("already running"), std::string::npos) << second.err();
    EXPECT_TRUE(first.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string pids = slurp(launches);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;

    // Killed, the program takes its daemon with it.
    first.kill();
    first.wait();
    const int daemonPid = std::stoi(pids);
    EXPECT_TRUE(eventually([&] { return processEnded(daemonPid); }, 10));
    ::kill(daemonPid, SIGKILL);
}

// Ended from outside, the program leaves no child behind: a termination request (a `kill`, Ctrl-C,
// a closed terminal) stops the daemon and the relay as Quit does, and even a SIGKILL takes them
// with it. The next start would otherwise find the port taken and the state directory locked.
TEST(AppShell, EndedBySignalLeavesNoChild) {
    struct Case {
        int signal;
        const char* line;  // what the program says, for a signal it handles
    } cases[] = {
        {SIGTERM, "ostrel: SIGTERM received; stopping the daemon and the relay"},
        {SIGINT, "ostrel: SIGINT received; stopping the daemon and the relay"},
        {SIGHUP, "ostrel: SIGHUP received; stopping the daemon and the relay"},
        {SIGKILL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        MenubarEnv m;
        const std::string program = m.appDir + "/ostrel";
        std::filesystem::copy_file(binPath("ostrel"), program);
        ::chmod(program.c_str(), 0755);
        // The real daemon, kept on loopback with a plain shell, and the real relay beside it.
        m.fakeDaemon("exec '" + binPath("ostrel-daemon") + "' --listen 127.0.0.1:" +
                     std::to_string(freePort()) + " --token t --cmd sh \"$@\"\n");
        std::filesystem::create_symlink(binPath("ostrel-relay"), m.appDir + "/ostrel-relay");
        std::filesystem::create_directories(m.configDir + "/ostrel");
        spit(m.configDir + "/ostrel/ostrel.conf",
             "[General]\nlocalRelayPort=" + std::to_string(freePort()) + "\n");
        const std::string runtime = m.env.root() + "/run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);

        ChildProcess app(program, {}, m.env.root(),
                         {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime,
                          "XDG_CONFIG_HOME=" + m.configDir});
        // The relay first, the daemon once the relay listens.
        std::vector<int> children;
        ASSERT_TRUE(eventually(
            [&] {
                children.clear();
                for (auto& [pid, state] : childrenOf(app.pid())) {
                    if (state != 'Z') children.push_back(pid);
                }
                return children.size() == 2;
            },
            20))
            << app.err();

        app.signal(c.signal);
        const std::optional<int> status = app.wait(20);
        if (c.line) {
            EXPECT_EQ(status, 0) << app.err();
            EXPECT_NE(app.err().find(c.line), std::string::npos) << app.err();
        } else {
            EXPECT_EQ(status, -1);
        }
        for (int pid : children) {
            EXPECT_TRUE(eventually([&] { return processEnded(pid); }, 10)) << "child " << pid;
            ::kill(pid, SIGKILL);
        }
    }
}

// --help and --version answer without a display and without a word to a running instance, which
// a start with them would otherwise bring forward.
TEST(AppShell, HelpAndVersionNeedNoDisplayAndLeaveARunningOneAlone) {
    MenubarEnv m;
    const std::string launches = m.env.root() + "/launches";
    const std::string program = m.programBesideAFakeDaemon(launches);
    const std::string runtime = m.env.root() + "/run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::vector<std::string> running = {"QT_QPA_PLATFORM=offscreen",
                                              "XDG_RUNTIME_DIR=" + runtime,
                                              "XDG_CONFIG_HOME=" + m.configDir};
    ChildProcess first(program, {}, m.env.root(), running);
    ASSERT_TRUE(first.waitForErr("no system tray; the menu is in the Ostrel window", 20))
        << first.err();

    // No display at all, or one where Qt would start and find the running instance.
    const std::vector<std::string> noDisplay = {
        "QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + runtime,
        "XDG_CONFIG_HOME=" + m.configDir};
    struct Case {
        std::vector<std::string> args;
        const std::vector<std::string>* env;
        std::string text;  // in standard output
    } cases[] = {
        {{"--help"}, &noDisplay, "Usage: ostrel [--help] [--version]\n"},
        {{"-h"}, &noDisplay, "Usage: ostrel "},
        {{"--version"}, &noDisplay, "ostrel " OSTREL_VERSION "\n"},
        {{"--help"}, &running, "Usage: ostrel "},
        {{"-platform", "offscreen", "--version"}, &running, "ostrel " OSTREL_VERSION "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ChildProcess p(program, c.args, m.env.root(), *c.env);
        EXPECT_EQ(p.wait(20), 0) << p.err();
        EXPECT_NE(p.out().find(c.text), std::string::npos) << p.out();
        EXPECT_EQ(p.err(), "");
    }
    EXPECT_TRUE(first.running());
    const std::string pids = slurp(launches);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(20), 0) << first.err();
}

}  // namespace
}  // namespace ostrel::test
