// One tray application per user: the first one listens on a local socket named for the user; a
// later one finds it there, asks it to come forward, and leaves. The socket lives in a directory
// that only this user can enter (made by us with mode 0700 and checked on every start), and the
// program at the other end must run as this user; so another local user can neither stand in for
// the first instance nor learn of a later start.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace ostrel {

// $XDG_RUNTIME_DIR/ostrel.sock when that is a private directory of this user; otherwise
// ostrel-UID/ostrel.sock in the temporary directory.
QString instanceSocketPath();

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    explicit SingleInstance(QString socketPath = instanceSocketPath(), QObject* parent = nullptr);

    // Whether another instance of this user answered and was asked to come forward. False when
    // the socket's directory is not private or the program that answers is another user's.
    bool askRunningInstance();
    // Starts listening; `bringForward` runs whenever a later instance asks. Makes the socket's
    // directory (mode 0700) when it is missing and replaces a socket nobody answers on. False with
    // the reason in `error` when the directory is not private to this user, another program
    // answers on the socket, or the socket cannot be made.
    bool listen(std::function<void()> bringForward, QString* error);

  private:
    QString path_;
    QLocalServer server_;
    std::function<void()> bringForward_;
};

}  // namespace ostrel
