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
      loginItem_(preferences, loginItem),
      executableDirectory_(std::move(executableDirectory)) {
    relayWait_.setSingleShot(true);
    connect(&relayWait_, &QTimer::timeout, this, [this] {
        if (waitingForRelay_) launchDaemon();
    });
    restartDelay_.setSingleShot(true);
    connect(&restartDelay_, &QTimer::timeout, this, [this] {
        restartDelayPassed_ = true;
        startWhenRestartable();
    });
}

// The children are DaemonProcess objects parented here: destroying them gives those already asked
// to stop their grace period (the application's quit stops the daemon and then destroys the
// controller) and kills the others.
DaemonController::~DaemonController() = default;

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
    bool portOk = false;
    const int port =
        preferences_.text(preference::kLocalRelayPort).value_or(QString()).toInt(&portOk);
    localRelayPort_ = portOk && port > 0 && port < 65536 ? port : kDefaultLocalRelayPort;
    launchAtLogin_ = loginItem_.enabled();

    // First run: register as a login item once, without asking.
    if (loginItem_.firstRun() && !launchAtLogin_) {
        setLaunchAtLogin(true);
    }
    syncLaunchAtLogin();
    refreshNotifications();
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

void DaemonController::setRelayProblem(const QString& problem) {
    relayProblem_ = problem;
    emit relayProblemChanged();
}

QString DaemonController::statusDetail() const {
    if (status_ == Status::relayUnreachable) return relayProblem_;
    if (status_ == Status::stopped) return stopReason_;
    return {};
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
    refreshNotifications();
}

void DaemonController::setLocalRelayPort(int port) {
    localRelayPort_ = port;
    emit localRelayPortChanged();
    preferences_.setText(preference::kLocalRelayPort, QString::number(port));
}

QString DaemonController::daemonRelayURL() const {
    if (!usesOwnRelay()) return relayURL_;
    return QStringLiteral("ws://127.0.0.1:%1").arg(localRelayPort_);
}

void DaemonController::setLaunchAtLogin(bool on) {
    launchAtLogin_ = on;
    emit launchAtLoginChanged();
    applyLaunchAtLogin();
}

qint64 DaemonController::processId() const {
    return daemon_ ? daemon_->processId() : 0;
}

qint64 DaemonController::relayProcessId() const {
    return relay_ ? relay_->processId() : 0;
}

QString DaemonController::executableDirectory() const {
    if (!executableDirectory_.isEmpty()) return executableDirectory_;
    return QCoreApplication::applicationDirPath();
}

QString DaemonController::daemonPath() const {
    return executableDirectory() + QStringLiteral("/ostrel-daemon");
}

QString DaemonController::relayPath() const {
    return executableDirectory() + QStringLiteral("/ostrel-relay");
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
    if (daemon_ || waitingForRelay_ || restartPending_) return;
    if (!isExecutableFile(daemonPath())) return;
    if (!stopReason_.isEmpty()) setStopReason({});
    if (!relayProblem_.isEmpty()) setRelayProblem({});
    if (hookMissed_) {
        hookMissed_ = false;
        refreshNotifications();
    }
    phones_.clear();
    setStatus(Status::starting);
    startRelay();
    // A daemon started before its relay listens would fail its first dial and wait before the
    // next; it follows the relay's start line instead (or its end, or a bounded wait).
    if (relay_ && !relayListening_) {
        waitingForRelay_ = true;
        relayWait_.start(kRelayStartWaitMs);
        return;
    }
    launchDaemon();
}

void DaemonController::launchDaemon() {
    waitingForRelay_ = false;
    relayWait_.stop();
    QString failure;
    DaemonProcess* child = launchChild(
        daemonPath(),
        {QStringLiteral("--relay"), daemonRelayURL(), QStringLiteral("--name"), machineName_},
        failure);
    if (!child) {
        appendLog(QStringLiteral("failed to start daemon: ") + failure + u'\n');
        stopRelay();  // the relay is there for the daemon only
        setStatus(Status::stopped);
        return;
    }
    connect(child, &DaemonProcess::output, this, &DaemonController::appendLog);
    connect(child, &DaemonProcess::ended, this, [this, child] { daemonEnded(child); });
    daemon_ = child;
}

DaemonProcess* DaemonController::launchChild(const QString& program, const QStringList& arguments,
                                             QString& failure) {
    auto* child = new DaemonProcess(this);
    if (child->start(program, arguments, daemonEnvironment(), failure)) return child;
    delete child;
    return nullptr;
}

void DaemonController::stopRelay() {
    if (DaemonProcess* relay = relay_) {
        relay_ = nullptr;
        relay->stop();
    }
}

void DaemonController::startRelay() {
    if (!usesOwnRelay() || relay_) return;
    relayListening_ = false;
    const QString path = relayPath();
    if (!isExecutableFile(path)) {
        appendRelayLog(QStringLiteral("ostrel-relay is missing (") + path +
                       QStringLiteral("): phones need a relay server, set in Settings\n"));
        return;
    }
    // Every interface: the phones are on the local network; the daemon comes over loopback.
    QString failure;
    DaemonProcess* child = launchChild(
        path, {QStringLiteral("--listen"), QStringLiteral("0.0.0.0:%1").arg(localRelayPort_)},
        failure);
    if (!child) {
        appendRelayLog(QStringLiteral("failed to start ostrel-relay: ") + failure + u'\n');
        return;
    }
    connect(child, &DaemonProcess::output, this, &DaemonController::appendRelayLog);
    connect(child, &DaemonProcess::ended, this,
            [this, child](bool crashed, int exitCode) { relayEnded(child, crashed, exitCode); });
    relay_ = child;
}

void DaemonController::relayEnded(DaemonProcess* child, bool crashed, int exitCode) {
    // A relay asked to stop ends quietly; one that ends by itself says how.
    if (relay_ == child) {
        if (waitingForRelay_) launchDaemon();
        relay_ = nullptr;
        appendRelayLog(crashed
                           ? QStringLiteral("ostrel-relay ended by a signal\n")
                           : QStringLiteral("ostrel-relay exited with status %1\n").arg(exitCode));
    }
    startWhenRestartable();
}

void DaemonController::appendRelayLog(const QString& text) {
    bool listening = false;
    for (const QString& line : splitOutputLines(text)) {
        recentLog_.append(QStringLiteral("[relay] ") + line);
        emit recentLogChanged();
        listening = listening || line.contains(QLatin1String("ostrel-relay listening on "));
    }
    trimLog();
    if (listening) {
        relayListening_ = true;
        if (waitingForRelay_) launchDaemon();
    }
}

void DaemonController::trimLog() {
    if (recentLog_.size() > kRecentLogLimit) {
        recentLog_.erase(recentLog_.begin(), recentLog_.end() - kRecentLogLimit);
        emit recentLogChanged();
    }
}

void DaemonController::stop() {
    waitingForRelay_ = false;
    relayWait_.stop();
    restartPending_ = false;
    restartDelay_.stop();
    if (DaemonProcess* child = daemon_) {
        daemon_ = nullptr;
        // What a daemon says on its way out belongs to a run that is over.
        disconnect(child, &DaemonProcess::output, this, nullptr);
        child->stop();
    }
    stopRelay();
    phones_.clear();
    setStatus(Status::stopped);
}

void DaemonController::restart() {
    stop();
    restartPending_ = true;
    restartDelayPassed_ = false;
    restartDelay_.start(kRestartDelayMs);
}

bool DaemonController::childrenStopping() const {
    for (const DaemonProcess* child : findChildren<DaemonProcess*>(Qt::FindDirectChildrenOnly)) {
        if (child->stopping() && child->running()) return true;
    }
    return false;
}

void DaemonController::startWhenRestartable() {
    if (!restartPending_ || !restartDelayPassed_ || childrenStopping()) return;
    restartPending_ = false;
    start();
}

void DaemonController::daemonEnded(DaemonProcess* child) {
    if (daemon_ == child) {
        daemon_ = nullptr;
        phones_.clear();
        setStatus(Status::stopped);
    }
    startWhenRestartable();
}

void DaemonController::appendLog(const QString& text) {
    for (const QString& line : splitOutputLines(text)) {
        recentLog_.append(line);
        emit recentLogChanged();
        if (auto problem = relayProblemForLine(line)) setRelayProblem(*problem);
        const bool phoneGone = phones_.follow(line);
        std::optional<Status> status = statusForLine(line);
        // A phone's terminal ended without a line of the rules (a new connection under its
        // number); and one phone leaving is not the last while another is counted.
        if (!status && phoneGone) status = Status::running;
        if (status == Status::running && phones_.count() > 0) status = Status::attached;
        if (status) setStatus(*status);
        if (auto reason = stopReasonForLine(line)) setStopReason(*reason);
        followNotificationLine(line);
    }
    trimLog();
}

void DaemonController::followNotificationLine(const QString& line) {
    if (auto missed = hookMissForLine(line)) {
        hookMissed_ = *missed;
        refreshNotifications();
    } else if (line.contains(QLatin1String("registered push device"))) {
        refreshNotifications();
    }
}

void DaemonController::refreshNotifications() {
    ReadinessInputs inputs;
    hookCheck_ = checkInstalledHooks();
    inputs.hooks = hookCheck_;
    inputs.hookMissed = hookMissed_;
    inputs.ownRelay = usesOwnRelay();
    inputs.relayURL = relayURL_;
    inputs.pushContact = preferences_.pushContact();
    inputs.phonesAddress = preferences_.phonesAddress();
    inputs.webPushDevice = hasWebPushDevice(daemonStateDirectory() + QStringLiteral("/devices"));
    readiness_ = readiness(inputs);
    notificationText_ = readinessText(readiness_, inputs);
    emit notificationsChanged();
}

void DaemonController::setUpNotifications() {
    if (hookSetup_) return;
    auto* setup = new HookSetup(daemonPath(), daemonEnvironment(), this);
    connect(setup, &HookSetup::finished, this, [this](const HookSetupResult& result) {
        hookSetup_ = nullptr;
        lastHookSetup_ = result;
        refreshNotifications();
        emit hookSetupFinished(result);
    });
    hookSetup_ = setup;
    emit notificationsChanged();
}

void DaemonController::applyLaunchAtLogin() {
    if (auto failure = loginItem_.apply(launchAtLogin_)) {
        appendLog(QStringLiteral("login item update failed: ") + *failure + u'\n');
    }
    syncLaunchAtLogin();
}

void DaemonController::syncLaunchAtLogin() {
    const bool enabled = loginItem_.sync();
    if (launchAtLogin_ != enabled) setLaunchAtLogin(enabled);
}

PairLinkRequest* DaemonController::requestPairLink() {
    return new PairLinkRequest(daemonPath(), daemonEnvironment(), daemonRelayURL(), machineName_,
                               this);
}

}  // namespace ostrel
