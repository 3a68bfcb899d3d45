#include "menubar/assistant_hooks.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace ostrel {

namespace {

// What every hook command of ours holds; the daemon's install-hooks replaces entries by it.
const QLatin1String kHookMarker("/hook?token=");
const QStringList kEvents = {QStringLiteral("Notification"), QStringLiteral("Stop")};

QByteArray readAll(const QString& path, bool* exists = nullptr) {
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    if (exists) *exists = file.exists();
    return opened ? file.readAll() : QByteArray();
}

// The settings document, or nothing with `problem` set. A file holding only null is empty, as
// install-hooks takes it.
std::optional<QJsonObject> settingsObject(const QByteArray& text, QString* problem = nullptr) {
    if (text.trimmed() == "null") return QJsonObject();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        if (problem) {
            *problem =
                QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset + 1);
        }
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (problem) *problem = QStringLiteral("the top-level value is not an object");
        return std::nullopt;
    }
    return doc.object();
}

// The command of an entry written by install-hooks: its first hook's command holds the marker.
std::optional<QString> ourCommand(const QJsonValue& entry) {
    const QJsonArray hooks = entry.toObject().value(QLatin1String("hooks")).toArray();
    if (hooks.isEmpty()) return std::nullopt;
    const QJsonValue command = hooks.first().toObject().value(QLatin1String("command"));
    if (!command.isString() || !command.toString().contains(kHookMarker)) return std::nullopt;
    return command.toString();
}

QJsonArray eventEntries(const QJsonObject& settings, const QString& event) {
    return settings.value(QLatin1String("hooks")).toObject().value(event).toArray();
}

}  // namespace

QString assistantSettingsPath() {
    return QDir::homePath() + QStringLiteral("/.claude/settings.json");
}

QString daemonStateDirectory() {
    return QDir::homePath() + QStringLiteral("/.ostrel");
}

std::optional<InstalledHook> installedHook(const QByteArray& settingsText, const QString& event) {
    auto settings = settingsObject(settingsText);
    if (!settings) return std::nullopt;
    std::optional<InstalledHook> found;
    static const QRegularExpression address(
        QStringLiteral(R"(http://127\.0\.0\.1:(\d+)/hook\?token=([^'&\s]*))"));
    for (const QJsonValue& entry : eventEntries(*settings, event)) {
        auto command = ourCommand(entry);
        if (!command) continue;
        InstalledHook hook{*command, 0, {}};
        const QRegularExpressionMatch match = address.match(*command);
        if (match.hasMatch()) {
            hook.port = match.captured(1).toInt();
            hook.token = QUrl::fromPercentEncoding(match.captured(2).toUtf8());
        }
        found = hook;
    }
    return found;
}

int foreignHookEntries(const QByteArray& settingsText, const QString& event) {
    auto settings = settingsObject(settingsText);
    if (!settings) return 0;
    int count = 0;
    for (const QJsonValue& entry : eventEntries(*settings, event)) {
        if (!ourCommand(entry)) ++count;
    }
    return count;
}

HookCheck checkHooks(const QByteArray& settingsText, bool exists, int port,
                     const QStringList& tokens) {
    if (!exists) return {};
    QString problem;
    if (!settingsObject(settingsText, &problem)) {
        return HookCheck{HookState::unreadable, 0, problem};
    }
    HookCheck check{HookState::installed, 0, {}};
    for (const QString& event : kEvents) {
        auto hook = installedHook(settingsText, event);
        if (!hook) return {};
        if (hook->port != port) {
            check = HookCheck{HookState::otherPort, hook->port, {}};
        } else if (check.state == HookState::installed &&
                   (hook->token.isEmpty() || !tokens.contains(hook->token))) {
            check.state = HookState::otherToken;
        }
    }
    return check;
}

HookCheck checkInstalledHooks() {
    bool exists = false;
    const QByteArray text = readAll(assistantSettingsPath(), &exists);
    QStringList tokens;
    for (const char* name : {"hook-token", "token"}) {
        const QString token =
            QString::fromUtf8(readAll(daemonStateDirectory() + u'/' + QLatin1String(name)))
                .trimmed();
        if (!token.isEmpty()) tokens.append(token);
    }
    return checkHooks(text, exists, kDaemonHookPort, tokens);
}

}  // namespace ostrel
