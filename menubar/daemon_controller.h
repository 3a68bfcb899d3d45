// The tray application's one observable object, a façade over its parts: it runs ostrel-daemon
// (beside the application's own executable) as a child (DaemonProcess), keeps the most recent
// lines of its output, derives a coarse status from them, and holds the user's settings and the
// launch-at-login switch (LaunchAtLogin).
//
// Unless a relay server is set, it also runs ostrel-relay (beside the daemon) as a second child,
// listening on every interface so that phones on the same network reach it; the daemon connects
// to it on loopback. The relay is started, stopped and restarted with the daemon, and its lines go
// to the recent log (marked "[relay] ") without touching the status.
//
// It also says whether a phone can be told when the assistant needs the user (the assistant's
// hooks, the daemon's word on hooks that did not reach it, the push settings, the phones' Web Push
// subscriptions), and runs the daemon program's install-hooks for the user.
//
// Everything runs on the main thread. Every assignment of a published field (status, stopReason,
// relayProblem, recentLog, machineName, relayURL, localRelayPort, launchAtLogin, notifications)
// emits its change signal, even when the value is equal.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

#include "menubar/assistant_hooks.h"
#include "menubar/daemon_output.h"
#include "menubar/daemon_process.h"
#include "menubar/daemon_status.h"
#include "menubar/hook_setup.h"
#include "menubar/launch_at_login.h"
#include "menubar/login_item.h"
#include "menubar/notification_readiness.h"
#include "menubar/pair_link_request.h"
#include "menubar/preferences.h"

namespace ostrel {

class DaemonController : public QObject {
    Q_OBJECT
    Q_PROPERTY(ostrel::Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString stopReason READ stopReason NOTIFY stopReasonChanged)
    Q_PROPERTY(QString relayProblem READ relayProblem NOTIFY relayProblemChanged)
    Q_PROPERTY(QStringList recentLog READ recentLog NOTIFY recentLogChanged)
    Q_PROPERTY(QString machineName READ machineName WRITE setMachineName NOTIFY machineNameChanged)
    Q_PROPERTY(QString relayURL READ relayURL WRITE setRelayURL NOTIFY relayURLChanged)
    Q_PROPERTY(
        int localRelayPort READ localRelayPort WRITE setLocalRelayPort NOTIFY localRelayPortChanged)
    Q_PROPERTY(
        bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)

  public:
    static constexpr qsizetype kRecentLogLimit = 200;
    // A restart starts the new children when the old ones have ended, and not before this.
    static constexpr int kRestartDelayMs = 400;
    // How long the daemon's launch waits for this computer's relay to say it listens.
    static constexpr int kRelayStartWaitMs = 3000;

    // `executableDirectory` is where ostrel-daemon is looked for; empty means the directory of
    // the application's own executable. The preferences and the login item outlive the controller.
    DaemonController(Preferences& preferences, LoginItemService& loginItem,
                     QString executableDirectory = {}, QObject* parent = nullptr);
    ~DaemonController() override;

    // Initial values from the preferences and the login item (observers not run), the first-run
    // login-item step, the login-item synchronisation, then start.
    void initialise();

    Status status() const { return status_; }
    // Why the daemon stopped by itself, when its last words said so (another daemon holds its
    // state directory); empty otherwise. Set from the daemon's output, cleared by start.
    const QString& stopReason() const { return stopReason_; }
    // The relay's address and why the daemon's last dial to it failed, while the status is
    // relayUnreachable: "ADDRESS (REASON)"; empty otherwise.
    const QString& relayProblem() const { return relayProblem_; }
    // What the status line adds to the status: the stop reason or the relay problem.
    QString statusDetail() const;
    const QStringList& recentLog() const { return recentLog_; }
    QString machineName() const { return machineName_; }
    // The relay server's address; empty when this computer runs its own relay.
    QString relayURL() const { return relayURL_; }
    int localRelayPort() const { return localRelayPort_; }
    bool usesOwnRelay() const { return relayURL_.isEmpty(); }
    // The relay the daemon connects to: the relay server, or ws://127.0.0.1:PORT for its own.
    QString daemonRelayURL() const;
    bool launchAtLogin() const { return launchAtLogin_; }
    // Each stores the new value; the last one applies the switch to the login item.
    void setMachineName(const QString& name);
    void setRelayURL(const QString& url);
    void setLocalRelayPort(int port);
    void setLaunchAtLogin(bool on);

    // Whether a daemon child is owned, and its process id (0 when none).
    bool hasProcess() const { return !daemon_.isNull(); }
    qint64 processId() const;
    // The same for the relay child.
    bool hasRelayProcess() const { return !relay_.isNull(); }
    qint64 relayProcessId() const;

    QString executableDirectory() const;
    QString daemonPath() const;
    QString relayPath() const;
    // The executable directory first, then the application's PATH ("/usr/bin:/bin" without one).
    QString daemonSearchPath() const;
    // The application's environment with PATH set to daemonSearchPath().
    QProcessEnvironment daemonEnvironment() const;

    // Launches the daemon unless one is owned; silent when there is no executable daemon file.
    // Without a relay server, launches this computer's relay first unless one is owned, and the
    // daemon once the relay listens (or has ended, or after kRelayStartWaitMs).
    void start();
    // Stops reading the daemon, asks it and the relay to stop (a child that does not end within
    // its grace period is killed), forgets them and sets stopped; does not wait.
    void stop();
    // stop, then start once the old children have ended and at least the restart delay has
    // passed, so that a new daemon or relay does not find its port still taken.
    void restart();

    // Adds the text's lines to recentLog and updates the status by the output rules, where a line
    // that would set running sets attached while another phone is still attached; trims the log
    // to its limit once at the end.
    void appendLog(const QString& text);

    void applyLaunchAtLogin();
    void syncLaunchAtLogin();

    // A fresh pair link from the daemon program's pair command, with the current settings: the
    // request runs on the event loop and reports through its `finished` signal.
    PairLinkRequest* requestPairLink();

    // Whether a phone can be told, as last read: the first missing piece and the menu's line.
    Readiness notificationReadiness() const { return readiness_; }
    const QString& notificationText() const { return notificationText_; }
    const HookCheck& hookCheck() const { return hookCheck_; }
    // The daemon said that no hook has reached it since it started (its hook command found no
    // curl); cleared when it reports the first hook, and by start.
    bool hookMissed() const { return hookMissed_; }
    // Reads the settings file, the preferences and the devices file again and publishes the
    // outcome (notificationsChanged).
    void refreshNotifications();

    // "Set Up Notifications…": runs the daemon program's install-hooks, unless a run is under way
    // (then nothing). Its report is kept (lastHookSetup) and announced by hookSetupFinished.
    void setUpNotifications();
    bool hookSetupRunning() const { return !hookSetup_.isNull(); }
    const std::optional<HookSetupResult>& lastHookSetup() const { return lastHookSetup_; }

  signals:
    void statusChanged();
    void stopReasonChanged();
    void relayProblemChanged();
    void recentLogChanged();
    void machineNameChanged();
    void relayURLChanged();
    void localRelayPortChanged();
    void launchAtLoginChanged();
    void notificationsChanged();
    void hookSetupFinished(const ostrel::HookSetupResult& result);

  private:
    void setStatus(Status status);
    void setStopReason(const QString& reason);
    void setRelayProblem(const QString& problem);
    void launchDaemon();
    // Starts `program` with the daemon's environment; nothing, with `failure` set, when it could
    // not start.
    DaemonProcess* launchChild(const QString& program, const QStringList& arguments,
                               QString& failure);
    // Asks the relay to stop and forgets it.
    void stopRelay();
    void startRelay();
    void relayEnded(DaemonProcess* child, bool crashed, int exitCode);
    // The relay's lines, marked, into the recent log; the status rules do not apply to them.
    void appendRelayLog(const QString& text);
    void trimLog();
    // A daemon line about hooks that did (not) reach it, or about a new push device.
    void followNotificationLine(const QString& line);
    void daemonEnded(DaemonProcess* child);
    // After a restart: starts once no old child is left and the delay has passed.
    void startWhenRestartable();
    bool childrenStopping() const;

    Preferences& preferences_;
    LaunchAtLogin loginItem_;
    QString executableDirectory_;

    Status status_ = Status::stopped;
    QString stopReason_;
    QString relayProblem_;
    QStringList recentLog_;
    QString machineName_;
    QString relayURL_;
    int localRelayPort_ = kDefaultLocalRelayPort;
    bool launchAtLogin_ = false;
    // The owned daemon child, set only after a successful launch.
    QPointer<DaemonProcess> daemon_;
    // The owned relay child, when this computer runs its own relay.
    QPointer<DaemonProcess> relay_;
    // A restart waits for the old children to end and for its delay.
    bool restartPending_ = false;
    bool restartDelayPassed_ = false;
    QTimer restartDelay_;
    // The phones attached now, by the daemon's lines: a phone leaving sets running only when no
    // other one is left.
    AttachedPhones phones_;
    // The relay has logged its start line; the daemon waits for it.
    bool relayListening_ = false;
    bool waitingForRelay_ = false;
    QTimer relayWait_;
    // What notifications need, as last read.
    HookCheck hookCheck_;
    bool hookMissed_ = false;
    Readiness readiness_ = Readiness::hooksMissing;
    QString notificationText_;
    QPointer<HookSetup> hookSetup_;
    std::optional<HookSetupResult> lastHookSetup_;
};

}  // namespace ostrel
