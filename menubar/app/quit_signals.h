// Termination requests from outside the application (SIGTERM, SIGINT, SIGHUP: a `kill`, Ctrl-C,
// a closed terminal or the end of the desktop session) as an event of the Qt loop. The handler
// only writes the signal's number to a pipe that a socket notifier watches; the loop then reports
// it, so the application can end the way Quit ends it, stopping its children first.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace ostrel {

class QuitSignals : public QObject {
    Q_OBJECT

  public:
    // Installs the handlers; one object at a time in a process. Without a pipe (no descriptor
    // left) the signals keep their default action.
    explicit QuitSignals(QObject* parent = nullptr);
    // Gives the signals their default action back and closes the pipe.
    ~QuitSignals() override;

    bool installed() const { return notifier_ != nullptr; }
    // "SIGTERM", "SIGINT" or "SIGHUP".
    static const char* name(int signal);

  signals:
    void received(int signal);

  private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ostrel
