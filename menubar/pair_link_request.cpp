#include "menubar/pair_link_request.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>

#include "menubar/child_lifetime.h"

namespace ostrel {

namespace {

// What a caller shows for a DaemonError.
QString daemonErrorDescription(DaemonError error) {
    switch (error) {
        case DaemonError::missingHelper:
            return QStringLiteral("The bundled ostrel-daemon helper is missing from the app.");
        case DaemonError::pairingFailed:
            return QStringLiteral("Couldn't generate a pairing code.");
    }
    return {};
}

}  // namespace

PairLinkResult PairLinkResult::success(QString link) {
    PairLinkResult r;
    r.url = link;
    r.link = std::move(link);
    return r;
}

PairLinkResult PairLinkResult::failure(DaemonError error) {
    PairLinkResult r;
    r.daemonError = error;
    r.errorDescription = daemonErrorDescription(error);
    return r;
}

PairLinkResult PairLinkResult::platformFailure(QString description) {
    PairLinkResult r;
    r.errorDescription = std::move(description);
    return r;
}

PairLinkRequest::PairLinkRequest(QString daemonPath, QProcessEnvironment environment,
                                 QString relayURL, QString machineName, QObject* parent,
                                 int timeLimitMs)
    : QObject(parent), timeLimitMs_(timeLimitMs) {
    // Started from the event loop, so that every outcome reaches a caller connected after this.
    QTimer::singleShot(
        0, this,
        [this, daemonPath = std::move(daemonPath), environment = std::move(environment),
         relayURL = std::move(relayURL), machineName = std::move(machineName)] {
            start(daemonPath, environment, relayURL, machineName);
        });
}

PairLinkRequest::~PairLinkRequest() {
    disconnect(&command_, nullptr, this, nullptr);
    if (command_.state() != QProcess::NotRunning) {
        command_.kill();
        command_.waitForFinished(-1);
    }
}

void PairLinkRequest::start(const QString& daemonPath, const QProcessEnvironment& environment,
                            const QString& relayURL, const QString& machineName) {
    QFileInfo helper(daemonPath);
    if (!helper.isFile() || !helper.isExecutable()) {
        report(PairLinkResult::failure(DaemonError::missingHelper));
        return;
    }
    command_.setProgram(daemonPath);
    command_.setArguments({QStringLiteral("pair"), QStringLiteral("--json"),
                           QStringLiteral("--relay"), relayURL, QStringLiteral("--name"),
                           machineName});
    command_.setProcessEnvironment(environment);
    command_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    command_.setInputChannelMode(QProcess::ForwardedInputChannel);
    endWithThisProcess(command_);
    // QProcess reads the output into its buffer as it comes, so a command that prints more than a
    // pipe holds cannot block on it; all of it is there by the time the exit is seen.
    connect(&command_, &QProcess::finished, this,
            [this] { report(pairLinkFromOutput(command_.readAllStandardOutput())); });
    connect(&command_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            report(PairLinkResult::platformFailure(command_.errorString()));
        }
    });
    limit_.setSingleShot(true);
    connect(&limit_, &QTimer::timeout, this, [this] {
        disconnect(&command_, nullptr, this, nullptr);
        command_.kill();
        command_.waitForFinished(-1);
        report(PairLinkResult::platformFailure(
            QStringLiteral("The pair command did not answer within %1 s.")
                .arg(timeLimitMs_ / 1000.0)));
    });
    limit_.start(timeLimitMs_);
    command_.start();
}

void PairLinkRequest::report(const PairLinkResult& result) {
    if (reported_) return;
    reported_ = true;
    limit_.stop();
    emit finished(result);
    deleteLater();
}

PairLinkResult pairLinkFromOutput(const QByteArray& output) {
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError) {
        return PairLinkResult::platformFailure(error.errorString());
    }
    if (!doc.isObject()) return PairLinkResult::failure(DaemonError::pairingFailed);
    QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) return PairLinkResult::failure(DaemonError::pairingFailed);
    }
    auto link = object.find(QStringLiteral("link"));
    if (link == object.end()) return PairLinkResult::failure(DaemonError::pairingFailed);
    PairLinkResult result = PairLinkResult::success(link.value().toString());
    if (auto url = object.find(QStringLiteral("url")); url != object.end()) {
        result.url = url.value().toString();
    }
    return result;
}

}  // namespace ostrel
