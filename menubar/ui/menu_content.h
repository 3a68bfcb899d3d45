// The tray menu: which machine this is, what the daemon is doing, whether a phone can be told when
// the assistant needs the user, and the everyday commands. Its entries follow the controller:
// every published change updates texts, visibility and the check mark at once; opening the menu
// reads the notification pieces again.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <functional>

#include "menubar/daemon_controller.h"

namespace ostrel {

class MenuContent : public QObject {
    Q_OBJECT

  public:
    struct Actions {
        std::function<void()> openPairing;   // "Pair a Phone…"
        std::function<void()> openSettings;  // "Settings…"
        std::function<void()> quit;          // after the daemon was asked to stop
    };

    MenuContent(DaemonController& daemon, Actions actions, QObject* parent = nullptr);

    QMenu* menu() { return &menu_; }
    // The entries now shown, top to bottom, separators included.
    QList<QAction*> visibleEntries() const;

    QAction* machineEntry() const { return machine_; }
    QAction* statusEntry() const { return status_; }
    QAction* notificationsEntry() const { return notifications_; }
    QAction* pairEntry() const { return pair_; }
    QAction* setUpNotificationsEntry() const { return setUpNotifications_; }
    QAction* startEntry() const { return start_; }
    QAction* stopEntry() const { return stop_; }
    QAction* launchAtLoginEntry() const { return launchAtLogin_; }
    QAction* settingsEntry() const { return settings_; }
    QAction* quitEntry() const { return quit_; }

  private:
    void update();

    DaemonController& daemon_;
    QMenu menu_;
    QAction* machine_;
    QAction* status_;
    QAction* notifications_;
    QAction* pair_;
    QAction* setUpNotifications_;
    QAction* start_;
    QAction* restart_;
    QAction* stop_;
    QAction* launchAtLogin_;
    QAction* settings_;
    QAction* quit_;
};

}  // namespace ostrel
