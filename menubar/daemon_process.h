// One child program of the tray application (the daemon, or this computer's relay): started with
// merged output that arrives as decoded text, stopped with SIGTERM and killed when it has not
// ended within a grace period, and reporting its end once. The object deletes itself after the
// end has been reported, so a child asked to stop can be forgotten by its owner at once.
#pragma once

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace ostrel {

class DaemonProcess : public QObject {
    Q_OBJECT

  public:
    // How long a child asked to stop has to end before it is killed.
    static constexpr int kStopGraceMs = 3000;

    explicit DaemonProcess(QObject* parent = nullptr);
    ~DaemonProcess() override;

    // Starts the program; false, with `failure` set, when it could not start (the object is then
    // of no further use).
    bool start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment, QString& failure);
    // Sends SIGTERM once; SIGKILL follows after the grace period if the child is still there.
    void stop();
    bool stopping() const { return stopping_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 processId() const { return process_.processId(); }
    // Waits up to `ms` for the end, then kills; used where the event loop will not run again.
    void finishNow(int ms);

  signals:
    // Each chunk of output as text; chunks that are not valid UTF-8 are dropped.
    void output(const QString& text);
    // The end: by a signal (crashed) or with the exit code.
    void ended(bool crashed, int exitCode);

  private:
    void readOutput();

    QProcess process_;
    QTimer killTimer_;
    bool stopping_ = false;
};

}  // namespace ostrel
