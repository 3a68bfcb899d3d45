#include "menubar/app/ostrel_menu_app.h"

#include <QApplication>
#include <QCursor>
#include <cstdio>

#include "menubar/ui/status_look.h"

namespace ostrel {

namespace {

// How often a desktop without a tray is asked again whether it has one now.
constexpr int kTrayWatchMs = 2000;

void activate(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

OstrelMenuApp::OstrelMenuApp(QString executableDirectory)
    : loginItem_(QCoreApplication::applicationFilePath()),
      daemon_(std::make_unique<DaemonController>(preferences_, loginItem_,
                                                 std::move(executableDirectory))) {
    menu_ = std::make_unique<MenuContent>(
        *daemon_, MenuContent::Actions{[this] { openPairing(); }, [this] { openSettings(); },
                                       [] { QCoreApplication::quit(); }});
    connect(daemon_.get(), &DaemonController::statusChanged, this, &OstrelMenuApp::updateIcon);
    connect(daemon_.get(), &DaemonController::hookSetupFinished, this,
            &OstrelMenuApp::showHookSetup);

    useTrayIfAvailable();
    if (!tray_) {
        std::fprintf(stderr, "ostrel: no system tray; the menu is in the Ostrel window\n");
        // A small window with the same menu, so the program is never out of reach.
        menuWindow_ = std::make_unique<MenuWindow>(*daemon_, menu_->menu());
        menuWindow_->show();
        connect(&trayWatch_, &QTimer::timeout, this, &OstrelMenuApp::useTrayIfAvailable);
        trayWatch_.start(kTrayWatchMs);
    }
    // The controller starts the daemon now, with no user action.
    daemon_->initialise();
    updateIcon();
}

OstrelMenuApp::~OstrelMenuApp() {
    // Windows and the tray go before the controller they show.
    pairing_.reset();
    settings_.reset();
    hookSetupWindow_.reset();
    tray_.reset();
    menuWindow_.reset();
}

void OstrelMenuApp::useTrayIfAvailable() {
    if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_->menu());
    tray_->setToolTip(QStringLiteral("Ostrel"));
    // A left click shows the menu too, as a menu-bar item does.
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) menu_->menu()->popup(QCursor::pos());
            });
    updateIcon();
    tray_->show();
    trayWatch_.stop();
    if (menuWindow_) {
        std::fprintf(stderr, "ostrel: a system tray appeared; the menu moves to its icon\n");
        menuWindow_->hide();
    }
}

void OstrelMenuApp::updateIcon() {
    if (tray_) tray_->setIcon(statusIcon(daemon_->status()));
}

void OstrelMenuApp::openPairing() {
    if (!pairing_) {
        pairing_ = std::make_unique<PairingView>(*daemon_);
        pairing_->setWindowIcon(applicationIcon());
    }
    activate(pairing_.get());
}

void OstrelMenuApp::openSettings() {
    if (!settings_) {
        settings_ = std::make_unique<SettingsView>(*daemon_);
        settings_->setWindowIcon(applicationIcon());
    }
    activate(settings_.get());
}

void OstrelMenuApp::showHookSetup(const HookSetupResult& result) {
    if (!hookSetupWindow_) {
        hookSetupWindow_ = std::make_unique<QMessageBox>();
        hookSetupWindow_->setWindowTitle(QStringLiteral("Set Up Notifications"));
        hookSetupWindow_->setWindowIcon(applicationIcon());
        hookSetupWindow_->setWindowModality(Qt::NonModal);
        hookSetupWindow_->setTextFormat(Qt::PlainText);
    }
    using Outcome = HookSetupResult::Outcome;
    hookSetupWindow_->setIcon(result.ok() ? QMessageBox::Information : QMessageBox::Warning);
    hookSetupWindow_->setText(
        result.outcome == Outcome::changed        ? QStringLiteral("Hooks installed.")
        : result.outcome == Outcome::alreadyThere ? QStringLiteral("The hooks were already there.")
                                                  : QStringLiteral("Hooks not installed."));
    hookSetupWindow_->setInformativeText(result.message);
    activate(hookSetupWindow_.get());
}

void OstrelMenuApp::quit() {
    daemon_->stop();
    QCoreApplication::quit();
}

void OstrelMenuApp::bringForward() {
    if (tray_) {
        menu_->menu()->popup(QCursor::pos());
    } else if (menuWindow_) {
        activate(menuWindow_.get());
    }
}

}  // namespace ostrel
