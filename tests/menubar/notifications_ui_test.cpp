// The notifications line of the menu in each state of a private HOME, "Set Up Notifications…" from
// the menu and from Settings with the real install-hooks, and the report window of the program.
// With OSTREL_SCREENSHOTS set to a directory, the menu in each state and the report are saved
// there as PNG files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <filesystem>

#include "menubar/app/ostrel_menu_app.h"
#include "menubar/ui/menu_content.h"
#include "menubar/ui/settings_view.h"
#include "tests/menubar/menubar_fixture.h"

namespace ostrel::test {
namespace {

void screenshot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("OSTREL_SCREENSHOTS");
    if (dir.isEmpty()) return;
    spinFor(0.2);
    widget->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

// The hooks as install-hooks writes them, posting to `port` with `token`.
void writeHooks(const MenubarEnv& m, int port, const std::string& token) {
    const std::string command =
        "if command -v curl >/dev/null 2>&1; then curl -s -m 2 -X POST "
        "--data-binary @- 'http://127.0.0.1:" +
        std::to_string(port) + "/hook?token=" + token + "' >/dev/null 2>&1; else true; fi; true";
    const std::string entry = R"({"hooks":[{"type":"command","command":")" + command + R"("}]})";
    std::filesystem::create_directories(m.env.home() + "/.claude");
    spit(m.env.home() + "/.claude/settings.json",
         R"({"hooks":{"Notification":[)" + entry + R"(],"Stop":[)" + entry + "]}}");
}

TEST(MenuNotifications, LineInEachState) {
    const QString setUp = " \u2014 choose Set Up Notifications\u2026";
    struct Case {
        const char* name;
        std::function<void(MenubarEnv&, DaemonController&)> prepare;
        QString line;
    } cases[] = {
        {"hooks-missing", [](MenubarEnv&, DaemonController&) {},
         "Notifications: hooks not installed" + setUp},
        {"hooks-other-port", [](MenubarEnv& m, DaemonController&) { writeHooks(m, 8788, "a1b2"); },
         "Notifications: hooks post to port 8788, not 8787" + setUp},
        {"hooks-other-token",
         [](MenubarEnv& m, DaemonController&) { writeHooks(m, 8787, "0ld0ld"); },
         "Notifications: hooks carry another token" + setUp},
        {"settings-unreadable",
         [](MenubarEnv& m, DaemonController&) {
             std::filesystem::create_directories(m.env.home() + "/.claude");
             spit(m.env.home() + "/.claude/settings.json", "{\"hooks\": {},}\n");
         },
         "Notifications: ~/.claude/settings.json is not valid JSON \u2014 fix it, then choose Set "
         "Up Notifications\u2026"},
        {"no-curl",
         [](MenubarEnv& m, DaemonController& c) {
             writeHooks(m, 8787, "a1b2");
             c.appendLog(
                 "2026/12/18 14:00:00 no hook has reached the daemon since it started: "
                 "the hook command found no curl (see /h/.ostrel/hook-misses)\n");
         },
         "Notifications: no hook has reached the daemon, curl not found \u2014 install curl"},
        {"no-contact", [](MenubarEnv& m, DaemonController&) { writeHooks(m, 8787, "a1b2"); },
         "Notifications: no contact for push services \u2014 add one in Settings\u2026"},
        {"plain-http",
         [](MenubarEnv& m, DaemonController&) {
             writeHooks(m, 8787, "a1b2");
             m.preferences->setPushContact("mailto:ann@example.org");
         },
         "Notifications: this network's page is plain http \u2014 set an https:// address in "
         "Settings\u2026"},
        {"no-phone",
         [](MenubarEnv& m, DaemonController&) {
             writeHooks(m, 8787, "a1b2");
             m.preferences->setPushContact("mailto:ann@example.org");
             m.preferences->setPhonesAddress("https://box.tail1234.ts.net");
             spit(m.env.stateDir() + "/devices", "device-token-1\n");
         },
         "Notifications: no phone has turned notifications on \u2014 turn them on in the phone's "
         "page"},
        {"ready",
         [](MenubarEnv& m, DaemonController&) {
             writeHooks(m, 8787, "a1b2");
             m.preferences->setPushContact("mailto:ann@example.org");
             m.preferences->setPhonesAddress("https://box.tail1234.ts.net");
             spit(m.env.stateDir() + "/devices", "device-token-1\nwebpush:eyJlbmRwb2ludCI6IiJ9\n");
         },
         "Notifications ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenubarEnv m;
        std::filesystem::create_directories(m.env.stateDir());
        spit(m.env.stateDir() + "/hook-token", "a1b2\n");
        auto daemon = m.controller();
        daemon->setMachineName("buildbox");
        MenuContent menu(*daemon, {});
        c.prepare(m, *daemon);
        // Opening the menu reads the pieces again.
        menu.menu()->popup(QPoint(0, 0));
        EXPECT_EQ(menu.notificationsEntry()->text(), c.line);
        EXPECT_FALSE(menu.notificationsEntry()->isEnabled());
        screenshot(menu.menu(), QStringLiteral("menu-") + QLatin1String(c.name));
        menu.menu()->hide();
    }
}

// The tray's application directory holds the real daemon program for install-hooks; asked to run,
// it only waits, as no daemon is needed here.
void installHooksBeside(MenubarEnv& m) {
    m.fakeDaemon("if [ \"$1\" = install-hooks ]; then exec '" + binPath("ostrel-daemon") +
                 "' \"$@\"; fi\nexec /bin/sleep 60\n");
}

TEST(MenuNotifications, SetUpFromTheMenuAndFromSettings) {
    MenubarEnv m;
    installHooksBeside(m);
    auto daemon = m.controller();
    MenuContent menu(*daemon, {});
    SettingsView settings(*daemon);
    settings.show();
    EXPECT_EQ(settings.notificationsLine()->text(), menu.notificationsEntry()->text());
    EXPECT_FALSE(settings.hookSetupReport()->isVisible());

    menu.setUpNotificationsEntry()->trigger();
    EXPECT_FALSE(menu.setUpNotificationsEntry()->isEnabled());
    EXPECT_FALSE(settings.setUpNotificationsButton()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !daemon->hookSetupRunning(); }, 30));
    const std::string path = m.env.home() + "/.claude/settings.json";
    EXPECT_EQ(settings.hookSetupReport()->text().toStdString(),
              "Created " + path + ":\nNotification: hook added\nStop: hook added");
    EXPECT_TRUE(settings.hookSetupReport()->isVisible());
    EXPECT_TRUE(menu.setUpNotificationsEntry()->isEnabled());
    EXPECT_EQ(menu.notificationsEntry()->text(),
              "Notifications: no contact for push services \u2014 add one in Settings\u2026");
    EXPECT_EQ(settings.notificationsLine()->text(), menu.notificationsEntry()->text());

    settings.setUpNotificationsButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !daemon->hookSetupRunning(); }, 30));
    EXPECT_EQ(settings.hookSetupReport()->text().toStdString(),
              "The hooks were already there in " + path + "; nothing changed.");
    screenshot(&settings, QStringLiteral("settings-notifications"));
}

TEST(MenuNotifications, TheProgramShowsTheReport) {
    MenubarEnv m;
    installHooksBeside(m);
    std::filesystem::create_directories(m.env.home() + "/.claude");
    spit(m.env.home() + "/.claude/settings.json", "[1, 2]\n");
    OstrelMenuApp app(q(m.appDir));
    app.menu().setUpNotificationsEntry()->trigger();
    ASSERT_TRUE(
        spinUntil([&] { return app.hookSetupWindow() && app.hookSetupWindow()->isVisible(); }, 30));
    EXPECT_EQ(app.hookSetupWindow()->text(), "Hooks not installed.");
    EXPECT_EQ(app.hookSetupWindow()->informativeText().toStdString(),
              m.env.home() +
                  "/.claude/settings.json is not valid JSON: the top-level value is array, not an "
                  "object");
    EXPECT_EQ(app.hookSetupWindow()->icon(), QMessageBox::Warning);
    screenshot(app.hookSetupWindow(), QStringLiteral("report-refused"));

    std::filesystem::remove(m.env.home() + "/.claude/settings.json");
    app.menu().setUpNotificationsEntry()->trigger();
    ASSERT_TRUE(spinUntil([&] { return app.hookSetupWindow()->text() == "Hooks installed."; }, 30));
    EXPECT_EQ(app.hookSetupWindow()->icon(), QMessageBox::Information);
    screenshot(app.hookSetupWindow(), QStringLiteral("report-installed"));
    app.daemon().stop();
}

}  // namespace
}  // namespace ostrel::test
