#include "menubar/ui/menu_content.h"

#include <QKeySequence>

#include "menubar/ui/status_look.h"

namespace ostrel {

MenuContent::MenuContent(DaemonController& daemon, Actions actions, QObject* parent)
    : QObject(parent), daemon_(daemon) {
    machine_ = menu_.addAction(QString());
    machine_->setEnabled(false);
    status_ = menu_.addAction(QString());
    status_->setEnabled(false);
    notifications_ = menu_.addAction(QString());
    notifications_->setEnabled(false);
    menu_.addSeparator();
    pair_ = menu_.addAction(QStringLiteral("Pair a Phone\u2026"));
    pair_->setShortcut(QKeySequence(QStringLiteral("Ctrl+P")));
    setUpNotifications_ = menu_.addAction(QStringLiteral("Set Up Notifications\u2026"));
    menu_.addSeparator();
    start_ = menu_.addAction(QStringLiteral("Start Daemon"));
    restart_ = menu_.addAction(QStringLiteral("Restart Daemon"));
    stop_ = menu_.addAction(QStringLiteral("Stop Daemon"));
    launchAtLogin_ = menu_.addAction(QStringLiteral("Launch at Login"));
    launchAtLogin_->setCheckable(true);
    settings_ = menu_.addAction(QStringLiteral("Settings\u2026"));
    settings_->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    menu_.addSeparator();
    quit_ = menu_.addAction(QStringLiteral("Quit Ostrel"));
    quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

    connect(pair_, &QAction::triggered, this, [open = actions.openPairing] {
        if (open) open();
    });
    connect(settings_, &QAction::triggered, this, [open = actions.openSettings] {
        if (open) open();
    });
    connect(setUpNotifications_, &QAction::triggered, this,
            [this] { daemon_.setUpNotifications(); });
    // The settings file, the preferences and the devices file change outside the tray too.
    connect(&menu_, &QMenu::aboutToShow, this, [this] { daemon_.refreshNotifications(); });
    connect(start_, &QAction::triggered, this, [this] { daemon_.start(); });
    connect(restart_, &QAction::triggered, this, [this] { daemon_.restart(); });
    connect(stop_, &QAction::triggered, this, [this] { daemon_.stop(); });
    connect(launchAtLogin_, &QAction::triggered, this,
            [this](bool checked) { daemon_.setLaunchAtLogin(checked); });
    connect(quit_, &QAction::triggered, this, [this, quit = actions.quit] {
        daemon_.stop();
        if (quit) quit();
    });

    for (auto signal :
         {&DaemonController::statusChanged, &DaemonController::stopReasonChanged,
          &DaemonController::relayProblemChanged, &DaemonController::machineNameChanged,
          &DaemonController::launchAtLoginChanged, &DaemonController::notificationsChanged}) {
        connect(&daemon_, signal, this, &MenuContent::update);
    }
    daemon_.refreshNotifications();
    update();
}

void MenuContent::update() {
    // Shown verbatim: an ampersand is not a mnemonic marker here.
    machine_->setText(QString(daemon_.machineName()).replace(u'&', QStringLiteral("&&")));
    // Shown verbatim, like the machine name.
    status_->setText(
        statusText(daemon_.status(), daemon_.statusDetail()).replace(u'&', QStringLiteral("&&")));
    notifications_->setText(
        QString(daemon_.notificationText()).replace(u'&', QStringLiteral("&&")));
    setUpNotifications_->setEnabled(!daemon_.hookSetupRunning());
    const bool stopped = daemon_.status() == Status::stopped;
    start_->setVisible(stopped);
    restart_->setVisible(!stopped);
    stop_->setVisible(!stopped);
    launchAtLogin_->setChecked(daemon_.launchAtLogin());
}

QList<QAction*> MenuContent::visibleEntries() const {
    QList<QAction*> shown;
    for (QAction* a : menu_.actions()) {
        if (a->isVisible()) shown.append(a);
    }
    return shown;
}

}  // namespace ostrel
