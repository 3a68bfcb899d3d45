// The ostrel program itself: it starts the daemon with no user action, offers its menu in a
// window when the desktop has no tray, and a second start brings the first forward and leaves
// one daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/menubar/menubar_fixture.h"
#include "tests/support/child_process.h"

namespace ostrel::test {
namespace {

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

    // Ended other than by Quit, the program leaves the daemon to run; the test ends it.
    first.kill();
    first.wait();
    ::kill(std::stoi(pids), SIGKILL);
}

}  // namespace
}  // namespace ostrel::test
