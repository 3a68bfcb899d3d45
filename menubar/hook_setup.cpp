#include "menubar/hook_setup.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "menubar/assistant_hooks.h"
#include "menubar/child_lifetime.h"

namespace ostrel {

namespace {

QByteArray readAll(const QString& path, bool& exists) {
    QFile file(path);
    exists = file.exists();
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Why an earlier command of ours was replaced.
QString replacedBecause(const InstalledHook& before, const InstalledHook& after) {
    if (before.port != after.port)
        return QStringLiteral(" (it posted to port %1)").arg(before.port);
    if (before.token != after.token) return QStringLiteral(" (it carried another token)");
    return QStringLiteral(" (an older form of the command)");
}

}  // namespace

QString describeHookChange(const QString& path, const QByteArray& before, bool existed,
                           const QByteArray& after) {
    QStringList lines;
    lines.append((existed ? QStringLiteral("Changed ") : QStringLiteral("Created ")) + path + u':');
    int kept = 0;
    for (const QString& event : {QStringLiteral("Notification"), QStringLiteral("Stop")}) {
        const auto old = installedHook(before, event);
        const auto now = installedHook(after, event);
        if (!now) continue;
        if (!old) {
            lines.append(event + QStringLiteral(": hook added"));
        } else if (old->command != now->command) {
            lines.append(event + QStringLiteral(": hook replaced") + replacedBecause(*old, *now));
        } else {
            lines.append(event + QStringLiteral(": hook unchanged"));
        }
        kept += foreignHookEntries(after, event);
    }
    if (kept > 0) {
        lines.append(kept == 1 ? QStringLiteral("1 hook of another program kept")
                               : QStringLiteral("%1 hooks of other programs kept").arg(kept));
    }
    return lines.join(u'\n');
}

QString setupFailureReason(const QByteArray& errorOutput) {
    QStringList lines = QString::fromUtf8(errorOutput).split(u'\n', Qt::SkipEmptyParts);
    if (lines.isEmpty()) return QStringLiteral("install-hooks failed without a word");
    static const QRegularExpression stamp(QStringLiteral(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"));
    return lines.last().remove(stamp);
}

HookSetup::HookSetup(QString daemonPath, QProcessEnvironment environment, QObject* parent,
                     int timeLimitMs)
    : QObject(parent), timeLimitMs_(timeLimitMs) {
    // Started from the event loop, so that every outcome reaches a caller connected after this.
    QTimer::singleShot(
        0, this, [this, daemonPath = std::move(daemonPath), environment = std::move(environment)] {
            start(daemonPath, environment);
        });
}

HookSetup::~HookSetup() {
    disconnect(&command_, nullptr, this, nullptr);
    if (command_.state() != QProcess::NotRunning) {
        command_.kill();
        command_.waitForFinished(-1);
    }
}

void HookSetup::start(const QString& daemonPath, const QProcessEnvironment& environment) {
    const QFileInfo program(daemonPath);
    if (!program.isFile() || !program.isExecutable()) {
        report(HookSetupResult::Outcome::refused,
               QStringLiteral("ostrel-daemon is missing (") + daemonPath + u')');
        return;
    }
    settingsPath_ = assistantSettingsPath();
    before_ = readAll(settingsPath_, existed_);
    command_.setProgram(daemonPath);
    command_.setArguments({QStringLiteral("install-hooks")});
    command_.setProcessEnvironment(environment);
    command_.setStandardInputFile(QProcess::nullDevice());
    endWithThisProcess(command_);
    connect(&command_, &QProcess::finished, this, &HookSetup::commandEnded);
    connect(&command_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            report(HookSetupResult::Outcome::refused, command_.errorString());
        }
    });
    limit_.setSingleShot(true);
    connect(&limit_, &QTimer::timeout, this, [this] {
        disconnect(&command_, nullptr, this, nullptr);
        command_.kill();
        command_.waitForFinished(-1);
        report(HookSetupResult::Outcome::refused,
               QStringLiteral("install-hooks did not finish within %1 s").arg(timeLimitMs_ / 1000));
    });
    limit_.start(timeLimitMs_);
    command_.start();
}

void HookSetup::commandEnded() {
    if (command_.exitStatus() != QProcess::NormalExit || command_.exitCode() != 0) {
        report(HookSetupResult::Outcome::refused,
               setupFailureReason(command_.readAllStandardError()));
        return;
    }
    bool exists = false;
    const QByteArray after = readAll(settingsPath_, exists);
    if (existed_ && after == before_) {
        report(HookSetupResult::Outcome::alreadyThere,
               QStringLiteral("The hooks were already there in ") + settingsPath_ +
                   QStringLiteral("; nothing changed."));
        return;
    }
    report(HookSetupResult::Outcome::changed,
           describeHookChange(settingsPath_, before_, existed_, after));
}

void HookSetup::report(HookSetupResult::Outcome outcome, const QString& message) {
    if (reported_) return;
    reported_ = true;
    limit_.stop();
    emit finished(HookSetupResult{outcome, message});
    deleteLater();
}

}  // namespace ostrel
