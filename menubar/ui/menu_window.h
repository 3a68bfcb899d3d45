// The small window that stands in for the tray icon on a desktop without a system tray: the
// computer's name, the status line, the notifications line, and a button that opens the same menu.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QWidget>

#include "menubar/daemon_controller.h"

namespace ostrel {

class MenuWindow : public QWidget {
    Q_OBJECT

  public:
    // The controller and the menu outlive the window.
    MenuWindow(DaemonController& daemon, QMenu* menu, QWidget* parent = nullptr);

  private:
    void updateLines();

    DaemonController& daemon_;
    QLabel* name_;
    QLabel* status_;
    QLabel* notifications_;
};

}  // namespace ostrel
