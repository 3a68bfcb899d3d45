#include "menubar/daemon_controller.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include "menubar/daemon_output.h"

namespace ostrel {

DaemonController::DaemonController(Preferences& preferences, LoginItemService& loginItem,
                                   QString executableDirectory, QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      loginItem_(loginItem),
      executableDirectory_(std::move(executableDirectory)) {}

DaemonController::~DaemonController() {
    // A QProcess cannot outlive its object: destroying a running one kills it at once. Give the
    // children already asked to stop a moment to end cleanly first (the application's quit stops
    // the daemon and then destroys the controller).
    for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        child->disconnect(this);
        if (child != process_ && child->state() != QProcess::NotRunning) {
            child->waitForFinished(kStopGraceMs);
        }
    }
}

void DaemonController::initialise() {
    status_ = Status::stopped;
    recentLog_.clear();
    auto storedName = preferences_.text(preference::kMachineName);
    if (storedName) {
        machineName_ = *storedName;
    } else {
        machineName_ = computerName();
        if (machineName_.isEmpty()) machineName_ = QStringLiteral("My Mac");
    }
    relayURL_ = preferences_.text(preference::kRelayURL).value_or(defaultRelayURL());
    launchAtLogin_ = loginItem_.status() == LoginItemStatus::enabled;

    // First run: register as a login item once, without asking.
    if (!preferences_.flag(preference::kLaunchAtLoginChoiceMade) && !launchAtLogin_) {
        setLaunchAtLogin(true);
    }
    syncLaunchAtLogin();
    start();
}

void DaemonController::setStatus(Status status) {
    status_ = status;
    emit statusChanged();
}

void DaemonController::setStopReason(const QString& reason) {
    stopReason_ = reason;
    emit stopReasonChanged();
}

void DaemonController::setMachineName(const QString& name) {
    machineName_ = name;
    emit machineNameChanged();
    preferences_.setText(preference::kMachineName, name);
}

void DaemonController::setRelayURL(const QString& url) {
    relayURL_ = url;
    emit relayURLChanged();
    preferences_.setText(preference::kRelayURL, url);
}

void DaemonController::setLaunchAtLogin(bool on) {
    launchAtLogin_ = on;
    emit launchAtLoginChanged();
    applyLaunchAtLogin();
}

qint64 DaemonController::processId() const {
    return process_ ? process_->processId() : 0;
}

QString DaemonController::executableDirectory() const {
    if (!executableDirectory_.isEmpty()) return executableDirectory_;
    return QCoreApplication::applicationDirPath();
}

QString DaemonController::daemonPath() const {
    return executableDirectory() + QStringLiteral("/ostrel-daemon");
}

QString DaemonController::daemonSearchPath() const {
    QString path = qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH")
                                                     : QStringLiteral("/usr/bin:/bin");
    return executableDirectory() + u':' + path;
}

QProcessEnvironment DaemonController::daemonEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), daemonSearchPath());
    return environment;
}

namespace {

bool isExecutableFile(const QString& path) {
    QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

}  // namespace

void DaemonController::start() {
    if (process_) return;
    const QString path = daemonPath();
    if (!isExecutableFile(path)) return;
    if (!stopReason_.isEmpty()) setStopReason({});
    setStatus(Status::starting);

    auto* child = new QProcess(this);
    child->setProgram(path);
    child->setArguments(
        {QStringLiteral("--relay"), relayURL_, QStringLiteral("--name"), machineName_});
    child->setProcessEnvironment(daemonEnvironment());
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->setInputChannelMode(QProcess::ForwardedInputChannel);
    // Both handlers name their own child, so a replaced child's output and end are told apart
    // from its successor's; the controller as context drops them if it goes away first.
    connect(child, &QProcess::readyReadStandardOutput, this, [this, child] { readOutput(child); });
    connect(child, &QProcess::finished, this, [this, child] { childEnded(child); });
    child->start();
    if (!child->waitForStarted(-1)) {
        const QString reason = child->errorString();
        child->disconnect(this);
        child->deleteLater();
        appendLog(QStringLiteral("failed to start daemon: ") + reason + u'\n');
        setStatus(Status::stopped);
        return;
    }
    stopReading();
    process_ = child;
    output_ = child;
}

void DaemonController::stopReading() {
    if (!output_) return;
    disconnect(output_, &QProcess::readyReadStandardOutput, this, nullptr);
    if (output_->state() == QProcess::NotRunning) output_->deleteLater();
    output_ = nullptr;
}

void DaemonController::stop() {
    QProcess* child = process_;
    stopReading();
    if (child) child->terminate();
    process_ = nullptr;
    setStatus(Status::stopped);
}

void DaemonController::restart() {
    stop();
    QTimer::singleShot(kRestartDelayMs, this, [this] { start(); });
}

void DaemonController::readOutput(QProcess* child) {
    QByteArray chunk = child->readAllStandardOutput();
    if (chunk.isEmpty()) return;
    auto text = decodeOutputChunk(chunk);
    if (!text) return;
    appendLog(*text);
}

void DaemonController::childEnded(QProcess* child) {
    // A child that a restart has already replaced must not clear its successor.
    if (process_ && process_ != child) {
        child->deleteLater();
        return;
    }
    process_ = nullptr;
    if (output_ != child) child->deleteLater();
    setStatus(Status::stopped);
}

void DaemonController::appendLog(const QString& text) {
    for (const QString& line : splitOutputLines(text)) {
        recentLog_.append(line);
        emit recentLogChanged();
        if (auto status = statusForLine(line)) setStatus(*status);
        if (auto reason = stopReasonForLine(line)) setStopReason(*reason);
    }
    if (recentLog_.size() > kRecentLogLimit) {
        recentLog_.erase(recentLog_.begin(), recentLog_.end() - kRecentLogLimit);
        emit recentLogChanged();
    }
}

void DaemonController::applyLaunchAtLogin() {
    preferences_.setFlag(preference::kLaunchAtLoginChoiceMade, true);
    const bool wanted = launchAtLogin_;
    const bool enabled = loginItem_.status() == LoginItemStatus::enabled;
    std::optional<QString> failure;
    if (wanted && !enabled) {
        failure = loginItem_.registerItem();
    } else if (!wanted && enabled) {
        failure = loginItem_.unregisterItem();
    }
    if (failure) appendLog(QStringLiteral("login item update failed: ") + *failure + u'\n');
    syncLaunchAtLogin();
}

void DaemonController::syncLaunchAtLogin() {
    const LoginItemStatus status = loginItem_.status();
    const bool enabled = status == LoginItemStatus::enabled;
    preferences_.setFlag(preference::kLaunchAtLoginEnabled, enabled);
    preferences_.setText(preference::kLaunchAtLoginStatus, loginItemStatusText(status));
    if (launchAtLogin_ != enabled) setLaunchAtLogin(enabled);
}

PairLinkResult DaemonController::requestPairLink() const {
    return pairLinkRequest()();
}

std::function<PairLinkResult()> DaemonController::pairLinkRequest() const {
    return [path = daemonPath(), env = daemonEnvironment(), relay = relayURL_,
            name = machineName_] { return runPairCommand(path, env, relay, name); };
}

}  // namespace ostrel
