// "Set Up Notifications…" in a test "application": the real daemon program beside it, and a setup
// run through the controller with the event loop turning until it reports.
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "menubar/hook_setup.h"
#include "tests/menubar/menubar_fixture.h"

namespace ostrel::test {

// The real daemon program as the application's ostrel-daemon, given the arguments unchanged.
inline void realDaemonBeside(MenubarEnv& m) {
    m.fakeDaemon("exec '" + binPath("ostrel-daemon") + "' \"$@\"\n");
}

// What the controller's setup reports (at most 30 s of the event loop).
inline HookSetupResult setUp(DaemonController& c) {
    std::optional<HookSetupResult> result;
    auto connection = QObject::connect(&c, &DaemonController::hookSetupFinished,
                                       [&](const HookSetupResult& r) { result = r; });
    c.setUpNotifications();
    EXPECT_TRUE(c.hookSetupRunning());
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 30));
    QObject::disconnect(connection);
    return result.value_or(HookSetupResult{});
}

inline std::string settingsPath(const MenubarEnv& m) {
    return m.env.home() + "/.claude/settings.json";
}

}  // namespace ostrel::test
