#include "menubar/app/single_instance.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <cstring>
#include <optional>

namespace ostrel {

namespace {

constexpr int kAnswerTimeoutMs = 2000;
const QByteArray kForward = "forward\n";

// The user id of the process at the other end of a connected local socket: the one that
// listened, seen from the connecting side; the one that connected, seen from the listener's.
std::optional<uid_t> peerUid(qintptr fd) {
    if (fd < 0) return std::nullopt;
#if defined(__linux__)
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return std::nullopt;
    }
    return cred.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0) return std::nullopt;
    return uid;
#endif
}

bool peerIsThisUser(const QLocalSocket& socket) {
    const std::optional<uid_t> uid = peerUid(socket.socketDescriptor());
    return uid && *uid == ::geteuid();
}

QString octal(mode_t mode) {
    return QStringLiteral("0%1").arg(mode & 0777, 3, 8, QLatin1Char('0'));
}

// Makes `dir` with mode 0700 when it is missing (its parent must exist), then checks that it is a
// directory itself (not a link to one), belongs to this user and has mode 0700: nobody else can
// then place a socket in it or connect to ours. An existing directory is never changed.
bool privateDirectory(const QString& dir, QString* error) {
    const QByteArray name = QFile::encodeName(dir);
    if (::mkdir(name.constData(), 0700) == 0) {
        // The umask may have taken bits away; the directory is ours, so set them exactly.
        ::chmod(name.constData(), 0700);
    } else if (errno != EEXIST) {
        *error = QStringLiteral("cannot make %1: %2")
                     .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        *error = QStringLiteral("cannot inspect %1: %2")
                     .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a directory (a link or a file); remove it").arg(dir);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 belongs to user %2, not to this user (%3); remove it")
                     .arg(dir)
                     .arg(st.st_uid)
                     .arg(::geteuid());
        return false;
    }
    if ((st.st_mode & 0777) != 0700) {
        *error =
            QStringLiteral("%1 has mode %2, so other users can use it; remove it or make it 0700")
                .arg(dir, octal(st.st_mode));
        return false;
    }
    return true;
}

QString directoryOf(const QString& socketPath) {
    return QFileInfo(socketPath).path();
}

}  // namespace

QString instanceSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        // Where the runtime directory is reached through a link, its real place is checked.
        const QString real = QFileInfo(runtime).canonicalFilePath();
        struct stat st {};
        if (!real.isEmpty() && ::lstat(QFile::encodeName(real).constData(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700) {
            return real + QStringLiteral("/ostrel.sock");
        }
    }
    return QDir::tempPath() + QStringLiteral("/ostrel-%1/ostrel.sock").arg(::geteuid());
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {}

bool SingleInstance::askRunningInstance() {
    QString error;
    // Outside a private directory whoever answers may be someone else: not asked at all (listen
    // reports why).
    if (!privateDirectory(directoryOf(path_), &error)) return false;
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(kAnswerTimeoutMs)) return false;
    if (!peerIsThisUser(socket)) {
        // Told nothing; listen reports whose program it is.
        socket.abort();
        return false;
    }
    socket.write(kForward);
    socket.waitForBytesWritten(kAnswerTimeoutMs);
    // The first instance closes the connection once it has read the request.
    socket.waitForDisconnected(kAnswerTimeoutMs);
    return true;
}

bool SingleInstance::listen(std::function<void()> bringForward, QString* error) {
    QString why;
    auto fail = [&](const QString& reason) {
        if (error) *error = reason;
        return false;
    };
    if (!privateDirectory(directoryOf(path_), &why)) return fail(why);
    bringForward_ = std::move(bringForward);
    // No socket options: with them Qt binds elsewhere and renames the socket over the path,
    // which would replace a live instance's socket. Bound in place, an existing socket makes
    // listen fail instead; the private directory already keeps other users out.
    if (!server_.listen(path_)) {
        if (server_.serverError() != QAbstractSocket::AddressInUseError) {
            return fail(server_.errorString());
        }
        // Something is at the path: a live instance, which keeps its socket, or a socket left by
        // one that ended, which nobody answers on and which is replaced.
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(kAnswerTimeoutMs)) {
            const std::optional<uid_t> uid = peerUid(probe.socketDescriptor());
            probe.abort();
            if (uid && *uid != ::geteuid()) {
                return fail(
                    QStringLiteral("a program of user %1 answers on %2").arg(*uid).arg(path_));
            }
            return fail(QStringLiteral("another instance already answers on %1").arg(path_));
        }
        if (probe.error() != QLocalSocket::ConnectionRefusedError) {
            return fail(QStringLiteral("cannot tell whether another instance answers on %1: %2")
                            .arg(path_, probe.errorString()));
        }
        struct stat st {};
        if (::lstat(QFile::encodeName(path_).constData(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return fail(QStringLiteral("%1 is not a socket; remove it").arg(path_));
        }
        QLocalServer::removeServer(path_);
        if (!server_.listen(path_)) return fail(server_.errorString());
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Only a start by this same user may bring this one forward.
            if (!peerIsThisUser(*socket)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                socket->readAll();
                socket->disconnectFromServer();
                if (bringForward_) bringForward_();
            });
        }
    });
    return true;
}

}  // namespace ostrel
