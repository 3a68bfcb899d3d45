// The installed hook command on the tray's road: the controller starts the real daemon as the tray
// does (its listener on 8787), "Set Up Notifications…" installs the hooks with the real
// install-hooks, and the Stop hook is fired exactly as installed through a real shell, as the
// assistant fires it, with and without curl on its PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "menubar/assistant_hooks.h"
#include "tests/menubar/hook_setup_fixture.h"
#include "tests/support/child_process.h"

namespace ostrel::test {
namespace {

// The tray's own daemon, started by the controller as it starts it (the relay it dials is not
// there, which leaves its local listener alone; the listener on loopback only), with the hooks set
// up through the controller.
struct HookRoad {
    MenubarEnv m;
    std::unique_ptr<DaemonController> c;
    std::string command;

    void start() {
        // The port the tray's daemon listens on, kept to loopback here.
        m.fakeDaemon("if [ \"$1\" = install-hooks ]; then exec '" + binPath("ostrel-daemon") +
                     "' \"$@\"; fi\nexec '" + binPath("ostrel-daemon") +
                     "' --listen 127.0.0.1:8787 \"$@\"\n");
        m.preferences->setText(preference::kLocalRelayPort, QString::number(freePort()));
        c = m.controller();
        c->initialise();
        ASSERT_TRUE(spinUntil(
            [&] { return c->recentLog().join('\n').contains("listening on 127.0.0.1:8787"); }, 20))
            << c->recentLog().join('\n').toStdString();
        ASSERT_EQ(setUp(*c).outcome, HookSetupResult::Outcome::changed);
        auto hook = installedHook(QByteArray::fromStdString(slurp(settingsPath(m))), "Stop");
        ASSERT_TRUE(hook.has_value());
        command = hook->command.toStdString();
    }
    // The command exactly as installed, through a real shell, the event on standard input.
    void fire(const std::vector<std::string>& env = {}) {
        std::vector<std::string> vars{"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
        vars.insert(vars.end(), env.begin(), env.end());
        ChildProcess sh("/bin/sh", {"-c", command}, m.env.root(), vars,
                        R"({"hook_event_name":"Stop","cwd":"/home/ann/app"})");
        EXPECT_EQ(sh.wait(30), 0);
        EXPECT_EQ(sh.out() + sh.err(), "");
    }
    std::string log() const { return c->recentLog().join('\n').toStdString(); }
    ~HookRoad() {
        if (c) c->stop();
    }
};

TEST(HookRoad, TheInstalledStopHookReachesTheDaemon) {
    if (!portFree(8787)) {
        GTEST_SKIP() << "127.0.0.1:8787 is in use by another program; the installed hook command "
                        "can only reach that address";
    }
    HookRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start());
    road.fire();
    EXPECT_TRUE(spinUntil([&] {
        return road.log().find("hook received, the first since the daemon started") !=
               std::string::npos;
    })) << road.log();
    EXPECT_FALSE(road.c->hookMissed());
    EXPECT_EQ(road.c->notificationReadiness(), Readiness::noPushContact);
}

// Without curl on the hook's PATH the command leaves its trace; the daemon, which no hook has
// reached, says so, and the tray's line names it. A hook that gets through later clears it.
TEST(HookRoad, WithoutCurlTheLineSaysNoHookReachedTheDaemon) {
    HookRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start());
    const std::string noCurl = road.m.env.root() + "/no-curl";
    std::filesystem::create_directories(noCurl);
    road.fire({"PATH=" + noCurl});
    EXPECT_EQ(slurp(road.m.env.stateDir() + "/hook-misses"), "curl not found\n");
    EXPECT_TRUE(spinUntil([&] { return road.c->hookMissed(); }, 15)) << road.log();
    EXPECT_EQ(road.c->notificationReadiness(), Readiness::hookMissed);
    EXPECT_EQ(road.c->notificationText(),
              "Notifications: no hook has reached the daemon, curl not found \u2014 install curl");
    if (road.log().find("local listener unavailable") != std::string::npos) {
        return;  // another program holds 8787: no hook can get through here
    }
    road.fire();
    EXPECT_TRUE(spinUntil([&] { return !road.c->hookMissed(); })) << road.log();
    EXPECT_EQ(road.c->notificationReadiness(), Readiness::noPushContact);
}

}  // namespace
}  // namespace ostrel::test
