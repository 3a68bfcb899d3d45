// The tray application's one observable object: it starts ostrel-daemon (beside the application's
// own executable) as a child, reads its merged output, keeps the most recent lines, derives a
// coarse status from them, and holds the user's settings and the launch-at-login switch.
//
// Everything runs on the main thread. Every assignment of a published field (status, stopReason,
// recentLog, machineName, relayURL, launchAtLogin) emits its change signal, even when the value
// is equal.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

#include "menubar/daemon_status.h"
#include "menubar/login_item.h"
#include "menubar/pair_link.h"
#include "menubar/preferences.h"

namespace ostrel {

class DaemonController : public QObject {
    Q_OBJECT
    Q_PROPERTY(ostrel::Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString stopReason READ stopReason NOTIFY stopReasonChanged)
    Q_PROPERTY(QStringList recentLog READ recentLog NOTIFY recentLogChanged)
    Q_PROPERTY(QString machineName READ machineName WRITE setMachineName NOTIFY machineNameChanged)
    Q_PROPERTY(QString relayURL READ relayURL WRITE setRelayURL NOTIFY relayURLChanged)
    Q_PROPERTY(
        bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)

  public:
    static constexpr qsizetype kRecentLogLimit = 200;
    static constexpr int kRestartDelayMs = 400;
    // How long destroying the controller waits for a child it has asked to stop.
    static constexpr int kStopGraceMs = 3000;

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
    const QStringList& recentLog() const { return recentLog_; }
    QString machineName() const { return machineName_; }
    QString relayURL() const { return relayURL_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    // Each stores the new value; the last one applies the switch to the login item.
    void setMachineName(const QString& name);
    void setRelayURL(const QString& url);
    void setLaunchAtLogin(bool on);

    // Whether a daemon child is owned, and its process id (0 when none).
    bool hasProcess() const { return !process_.isNull(); }
    qint64 processId() const;

    QString executableDirectory() const;
    QString daemonPath() const;
    // The executable directory first, then the application's PATH ("/usr/bin:/bin" without one).
    QString daemonSearchPath() const;
    // The application's environment with PATH set to daemonSearchPath().
    QProcessEnvironment daemonEnvironment() const;

    // Launches the daemon unless one is owned; silent when there is no executable daemon file.
    void start();
    // Stops reading the daemon, sends it SIGTERM, forgets it and sets stopped; does not wait.
    void stop();
    // stop, then start after the restart delay.
    void restart();

    // Adds the text's lines to recentLog and updates the status by the output rules; trims the
    // log to its limit once at the end.
    void appendLog(const QString& text);

    void applyLaunchAtLogin();
    void syncLaunchAtLogin();

    // A fresh pair link from the daemon program's pair command; blocks until it has exited.
    PairLinkResult requestPairLink() const;
    // The same request with the current settings taken now, to run later on any thread.
    std::function<PairLinkResult()> pairLinkRequest() const;

  signals:
    void statusChanged();
    void stopReasonChanged();
    void recentLogChanged();
    void machineNameChanged();
    void relayURLChanged();
    void launchAtLoginChanged();

  private:
    void setStatus(Status status);
    void setStopReason(const QString& reason);
    void readOutput(QProcess* child);
    void childEnded(QProcess* child);
    void stopReading();

    Preferences& preferences_;
    LoginItemService& loginItem_;
    QString executableDirectory_;

    Status status_ = Status::stopped;
    QString stopReason_;
    QStringList recentLog_;
    QString machineName_;
    QString relayURL_;
    bool launchAtLogin_ = false;
    // The owned child, set only after a successful launch.
    QPointer<QProcess> process_;
    // The child whose output is read: set with process_, kept after its exit until the next stop
    // or start.
    QPointer<QProcess> output_;
};

}  // namespace ostrel
