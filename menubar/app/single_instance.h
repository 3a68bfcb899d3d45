// One tray application per user: the first one listens on a local socket named for the user; a
// later one finds it there, asks it to come forward, and leaves.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace ostrel {

// $XDG_RUNTIME_DIR/ostrel.sock, or ostrel-UID.sock in the temporary directory without one.
QString instanceSocketPath();

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    explicit SingleInstance(QString socketPath = instanceSocketPath(), QObject* parent = nullptr);

    // Whether another instance answered and was asked to come forward.
    bool askRunningInstance();
    // Starts listening; `bringForward` runs whenever a later instance asks. False with the reason
    // in `error` when the socket cannot be made.
    bool listen(std::function<void()> bringForward, QString* error);

  private:
    QString path_;
    QLocalServer server_;
    std::function<void()> bringForward_;
};

}  // namespace ostrel
