#include "menubar/app/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

namespace ostrel {

namespace {

constexpr int kAnswerTimeoutMs = 2000;
const QByteArray kForward = "forward\n";

}  // namespace

QString instanceSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) {
        return runtime + QStringLiteral("/ostrel.sock");
    }
    return QDir::tempPath() + QStringLiteral("/ostrel-%1.sock").arg(::getuid());
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {}

bool SingleInstance::askRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(kAnswerTimeoutMs)) return false;
    socket.write(kForward);
    socket.waitForBytesWritten(kAnswerTimeoutMs);
    // The first instance closes the connection once it has read the request.
    socket.waitForDisconnected(kAnswerTimeoutMs);
    return true;
}

bool SingleInstance::listen(std::function<void()> bringForward, QString* error) {
    bringForward_ = std::move(bringForward);
    // Only this user may connect; a socket file left by a crashed instance is replaced.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path_)) {
        QLocalServer::removeServer(path_);
        if (!server_.listen(path_)) {
            if (error) *error = server_.errorString();
            return false;
        }
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                socket->readAll();
                socket->disconnectFromServer();
                if (bringForward_) bringForward_();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace ostrel
