// "Set Up Notifications…": the daemon program's install-hooks command run once for the user, as a
// short-lived child with the daemon's environment and without flags (so that the hook command
// posts to the port the tray's daemon listens on and carries the hook token of its state
// directory). The report says what changed in the assistant's settings file, that the hooks were
// already there, or why nothing was changed (the command's own reason, such as a settings file
// that is not valid JSON, which install-hooks leaves as it is).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>

namespace ostrel {

struct HookSetupResult {
    enum class Outcome { changed, alreadyThere, refused };
    Outcome outcome = Outcome::refused;
    // What changed, line by line; that nothing had to; or why nothing was changed.
    QString message;

    bool ok() const { return outcome != Outcome::refused; }
};

// What install-hooks changed in the settings file at `path`, from its text before (`existed`
// false: there was no file) and after: one line per event ("Notification: hook added",
// "Stop: hook replaced (it posted to port 8788)") and the other hooks that were kept.
QString describeHookChange(const QString& path, const QByteArray& before, bool existed,
                           const QByteArray& after);

// The reason in install-hooks' error output: its last line without the log's date and time.
QString setupFailureReason(const QByteArray& errorOutput);

// One run of `daemonPath install-hooks` on the event loop; `finished` reports once, then the
// object deletes itself. A command that has not ended within the time limit is killed.
class HookSetup : public QObject {
    Q_OBJECT

  public:
    static constexpr int kTimeLimitMs = 20000;

    HookSetup(QString daemonPath, QProcessEnvironment environment, QObject* parent = nullptr,
              int timeLimitMs = kTimeLimitMs);
    ~HookSetup() override;

  signals:
    void finished(const ostrel::HookSetupResult& result);

  private:
    void start(const QString& daemonPath, const QProcessEnvironment& environment);
    void commandEnded();
    void report(HookSetupResult::Outcome outcome, const QString& message);

    QProcess command_;
    QTimer limit_;
    int timeLimitMs_;
    QString settingsPath_;
    QByteArray before_;
    bool existed_ = false;
    bool reported_ = false;
};

}  // namespace ostrel
