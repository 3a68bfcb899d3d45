// The settings window's content: the machine name and the relay (this computer's own, on a port,
// or a relay server's address), edited in copies and taken over only by apply (which stores them
// and restarts the daemon), the launch-at-login switch, whether a phone can be told with the
// button that sets up the assistant's hooks, and the daemon's most recent log lines.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "menubar/daemon_controller.h"

namespace ostrel {

// How many of the newest log lines "Recent Activity" shows.
inline constexpr int kRecentActivityLines = 12;

// `text` without leading and trailing blanks: space separators (Unicode Zs, the no-break space
// among them) and horizontal tabs. Line breaks stay.
QString trimBlanks(const QString& text);

class SettingsView : public QWidget {
    Q_OBJECT

  public:
    explicit SettingsView(DaemonController& daemon, QWidget* parent = nullptr);

    // Copies the controller's name, relay choice, port and relay address into the fields.
    void load();
    // Trims the name and the address; when the name is not empty and, for a relay server, the
    // address is not either, stores them in the controller and restarts the daemon. Empty values
    // are refused without a word; an address that is not ws:// or wss:// is refused with a line
    // under the field.
    void apply();

    QLineEdit* nameField() const { return name_; }
    QRadioButton* ownRelayChoice() const { return ownRelay_; }
    QRadioButton* relayServerChoice() const { return relayServer_; }
    QSpinBox* portField() const { return port_; }
    QLineEdit* relayField() const { return relay_; }
    // The line under the address when Apply refused it; empty otherwise.
    QString relayError() const { return relayError_->isHidden() ? QString() : relayError_->text(); }
    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
    // The notifications line (as in the menu), its "Set Up Notifications…" button and the report of
    // the last setup.
    QLabel* notificationsLine() const { return notifications_; }
    QPushButton* setUpNotificationsButton() const { return setUpNotifications_; }
    QLabel* hookSetupReport() const { return hookSetupReport_; }
    QPushButton* applyButton() const { return apply_; }
    // The log lines shown under "Recent Activity", oldest first.
    QStringList shownLog() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void updateApply();
    void updateRelayFields();
    void updateToggle();
    void updateLog();
    void updateNotifications();

    DaemonController& daemon_;
    QLineEdit* name_;
    QRadioButton* ownRelay_;
    QRadioButton* relayServer_;
    QSpinBox* port_;
    QLineEdit* relay_;
    QLabel* relayError_;
    QCheckBox* launchAtLogin_;
    QLabel* notifications_;
    QPushButton* setUpNotifications_;
    QLabel* hookSetupReport_;
    QVBoxLayout* logRows_;
    QList<QLabel*> rows_;
    QPushButton* apply_;
};

}  // namespace ostrel
