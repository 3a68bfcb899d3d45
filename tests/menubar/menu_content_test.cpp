// The tray menu: entries, visibility, shortcuts and actions for each status, and the icons.
#include "menubar/ui/menu_content.h"

#include <gtest/gtest.h>

#include "menubar/ui/settings_view.h"
#include "menubar/ui/status_look.h"
#include "tests/menubar/menubar_fixture.h"

namespace ostrel::test {
namespace {

// The visible entries as texts, separators as "---", disabled entries in brackets.
QStringList entryTexts(const MenuContent& menu) {
    QStringList texts;
    for (QAction* a : menu.visibleEntries()) {
        if (a->isSeparator()) {
            texts.append("---");
        } else {
            texts.append(a->isEnabled() ? a->text() : "[" + a->text() + "]");
        }
    }
    return texts;
}

// Brings a controller to each status: through its output lines, and for starting a real (fake)
// daemon child.
void driveTo(MenubarEnv& m, DaemonController& c, Status status) {
    switch (status) {
        case Status::stopped:
            c.stop();
            break;
        case Status::starting:
            m.fakeDaemon("exec /bin/sleep 60\n");
            c.start();
            break;
        case Status::relayUnreachable:
            c.appendLog(
                "2026/12/16 10:00:00 relay: dial ws://127.0.0.1:9/room/r?role=daemon failed: "
                "connect: Connection refused (retrying)\n");
            break;
        case Status::running:
            c.appendLog("relay: connected to room r\n");
            break;
        case Status::attached:
            c.appendLog("relay: client 1 attached tmux:ostrel (80x24)\n");
            break;
    }
    ASSERT_EQ(c.status(), status);
}

TEST(MenuContent, EntriesForEachStatus) {
    const QStringList head = {"[box]",
                              "",
                              "[Notifications: hooks not installed \u2014 choose Set Up "
                              "Notifications\u2026]",
                              "---",
                              "Pair a Phone\u2026",
                              "Set Up Notifications\u2026",
                              "---"};
    const QStringList tail = {"Launch at Login", "Settings\u2026", "---", "Quit Ostrel"};
    struct Case {
        Status status;
        QString line;
        QStringList commands;
    } cases[] = {
        {Status::stopped, "Stopped", {"Start Daemon"}},
        {Status::starting, "Starting\u2026", {"Restart Daemon", "Stop Daemon"}},
        {Status::relayUnreachable,
         "Relay unreachable: ws://127.0.0.1:9 (connect: Connection refused)",
         {"Restart Daemon", "Stop Daemon"}},
        {Status::running, "Running \u2014 no phone connected", {"Restart Daemon", "Stop Daemon"}},
        {Status::attached, "Phone connected", {"Restart Daemon", "Stop Daemon"}},
    };
    for (const auto& c : cases) {
        MenubarEnv m;
        auto daemon = m.controller();
        daemon->setMachineName("box");
        MenuContent menu(*daemon, {});
        driveTo(m, *daemon, c.status);
        QStringList expected = head;
        expected[1] = "[" + c.line + "]";
        expected += c.commands;
        expected += tail;
        EXPECT_EQ(entryTexts(menu), expected) << c.line.toStdString();
        daemon->stop();
    }
}

TEST(MenuContent, ShortcutsAndAnEmptyMachineName) {
    MenubarEnv m;
    auto daemon = m.controller();
    daemon->setMachineName("");
    MenuContent menu(*daemon, {});
    EXPECT_EQ(menu.visibleEntries().front(), menu.machineEntry());
    EXPECT_EQ(menu.machineEntry()->text(), "");
    EXPECT_EQ(menu.pairEntry()->shortcut(), QKeySequence("Ctrl+P"));
    EXPECT_EQ(menu.settingsEntry()->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(menu.quitEntry()->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_TRUE(menu.startEntry()->shortcut().isEmpty());
    EXPECT_TRUE(menu.launchAtLoginEntry()->isCheckable());
    // An ampersand in the name is shown, not taken as a mnemonic marker.
    daemon->setMachineName("R&D box");
    EXPECT_EQ(menu.machineEntry()->text(), "R&&D box");
}

TEST(MenuContent, CommandsReachTheController) {
    MenubarEnv m;
    m.countingDaemon();
    auto daemon = m.controller();
    int pairings = 0, settings = 0, quits = 0;
    Status atQuit = Status::running;
    MenuContent menu(*daemon, {[&] { ++pairings; }, [&] { ++settings; },
                               [&] {
                                   ++quits;
                                   atQuit = daemon->status();
                               }});
    menu.startEntry()->trigger();
    EXPECT_EQ(daemon->status(), Status::starting);
    EXPECT_TRUE(menu.stopEntry()->isVisible());
    menu.stopEntry()->trigger();
    EXPECT_EQ(daemon->status(), Status::stopped);
    EXPECT_TRUE(menu.startEntry()->isVisible());
    menu.pairEntry()->trigger();
    menu.settingsEntry()->trigger();
    EXPECT_EQ(pairings, 1);
    EXPECT_EQ(settings, 1);

    // Quit while stopped still stops (announcing stopped), then quits.
    int stops = 0;
    QObject::connect(daemon.get(), &DaemonController::statusChanged, [&] { ++stops; });
    menu.quitEntry()->trigger();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(atQuit, Status::stopped);
}

// A daemon that ended because another one holds its state directory: the status line says so,
// until the next start.
TEST(MenuContent, StatusLineSaysWhyTheDaemonStopped) {
    MenubarEnv m;
    m.fakeDaemon(
        "echo '2026/12/15 10:00:00 another ostrel-daemon (pid 4321) is using /h/R&D/.ostrel' >&2\n"
        "exit 1\n");
    auto daemon = m.controller();
    MenuContent menu(*daemon, {});
    daemon->start();
    ASSERT_TRUE(spinUntil([&] { return !daemon->hasProcess(); }));
    EXPECT_EQ(menu.statusEntry()->text(),
              "Stopped: another ostrel-daemon (pid 4321) is using /h/R&&D/.ostrel");
    EXPECT_TRUE(menu.startEntry()->isVisible());
    m.fakeDaemon("exec /bin/sleep 60\n");
    menu.startEntry()->trigger();
    EXPECT_EQ(menu.statusEntry()->text(), "Starting\u2026");
    daemon->stop();
    EXPECT_EQ(menu.statusEntry()->text(), "Stopped");
}

TEST(MenuContent, LaunchAtLoginIsOneValueWithTheSettingsToggle) {
    MenubarEnv m;
    auto daemon = m.controller();
    daemon->initialise();  // first run: registered, switch on
    MenuContent menu(*daemon, {});
    SettingsView settings(*daemon);
    ASSERT_TRUE(menu.launchAtLoginEntry()->isChecked());
    ASSERT_TRUE(settings.launchAtLoginToggle()->isChecked());
    menu.launchAtLoginEntry()->trigger();
    EXPECT_FALSE(daemon->launchAtLogin());
    EXPECT_FALSE(settings.launchAtLoginToggle()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(m.autostartEntry()));
    settings.launchAtLoginToggle()->click();
    EXPECT_TRUE(daemon->launchAtLogin());
    EXPECT_TRUE(menu.launchAtLoginEntry()->isChecked());
    EXPECT_TRUE(std::filesystem::exists(m.autostartEntry()));
}

TEST(StatusLook, IconsByStatus) {
    struct Case {
        Status status;
        QString symbol;
    } cases[] = {
        {Status::stopped, "bolt.horizontal.circle"},
        {Status::starting, "bolt.horizontal.circle"},
        {Status::relayUnreachable, "bolt.horizontal.circle"},
        {Status::running, "bolt.horizontal.circle.fill"},
        {Status::attached, "bolt.fill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusIconName(c.status), c.symbol);
        // Our own SVG icon under that name draws.
        QImage image = statusIcon(c.status).pixmap(22, 22).toImage();
        ASSERT_FALSE(image.isNull()) << c.symbol.toStdString();
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y) {
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = qAlpha(image.pixel(x, y)) > 0;
        }
        EXPECT_TRUE(drawn) << c.symbol.toStdString();
    }
}

}  // namespace
}  // namespace ostrel::test
