// The settings window's content: the machine name and relay address, edited in copies and taken
// over only by apply (which stores both and restarts the daemon), the launch-at-login switch, and
// the daemon's most recent log lines.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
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

    // Copies the controller's name and relay address into the fields.
    void load();
    // Trims both fields; when neither is empty, stores them in the controller and restarts the
    // daemon. Empty values are refused without a word.
    void apply();

    QLineEdit* nameField() const { return name_; }
    QLineEdit* relayField() const { return relay_; }
    QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
    QPushButton* applyButton() const { return apply_; }
    // The log lines shown under "Recent Activity", oldest first.
    QStringList shownLog() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void updateApply();
    void updateToggle();
    void updateLog();

    DaemonController& daemon_;
    QLineEdit* name_;
    QLineEdit* relay_;
    QCheckBox* launchAtLogin_;
    QVBoxLayout* logRows_;
    QList<QLabel*> rows_;
    QPushButton* apply_;
};

}  // namespace ostrel
