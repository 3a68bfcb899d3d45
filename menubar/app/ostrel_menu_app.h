// The tray application: one DaemonController created at launch (which starts the daemon), a tray
// icon that follows the status with the menu as its context menu, and the pairing and settings
// windows opened from it, and the report of setting up notifications. Without a system tray the
// menu is offered in a small window instead, until a tray appears.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "menubar/daemon_controller.h"
#include "menubar/preferences.h"
#include "menubar/ui/menu_content.h"
#include "menubar/ui/menu_window.h"
#include "menubar/ui/pairing_view.h"
#include "menubar/ui/settings_view.h"
#include "menubar/xdg_autostart.h"

namespace ostrel {

class OstrelMenuApp : public QObject {
    Q_OBJECT

  public:
    // `executableDirectory` is where ostrel-daemon is looked for (empty: beside this program).
    explicit OstrelMenuApp(QString executableDirectory = {});
    ~OstrelMenuApp() override;

    DaemonController& daemon() { return *daemon_; }
    MenuContent& menu() { return *menu_; }
    // The window that stands in for the tray, while there is none.
    QWidget* menuWindow() const { return menuWindow_.get(); }

    void openPairing();
    void openSettings();
    // The report of "Set Up Notifications…" in a small window of its own, which does not block.
    void showHookSetup(const HookSetupResult& result);
    QMessageBox* hookSetupWindow() const { return hookSetupWindow_.get(); }
    // A second start asked this one to come forward: pop the menu up, or raise its window.
    void bringForward();
    // As Quit in the menu: asks the daemon and the relay to stop, then ends the event loop; the
    // children get their grace period while the application is taken down.
    void quit();

  private:
    void useTrayIfAvailable();
    void updateIcon();

    Preferences preferences_;
    XdgAutostartLoginItem loginItem_;
    std::unique_ptr<DaemonController> daemon_;
    std::unique_ptr<MenuContent> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<MenuWindow> menuWindow_;
    std::unique_ptr<PairingView> pairing_;
    std::unique_ptr<SettingsView> settings_;
    std::unique_ptr<QMessageBox> hookSetupWindow_;
    QTimer trayWatch_;
};

}  // namespace ostrel
