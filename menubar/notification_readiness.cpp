#include "menubar/notification_readiness.h"

#include <QFile>

namespace ostrel {

namespace {

bool startsWithScheme(const QString& address, QLatin1String scheme) {
    return address.trimmed().startsWith(scheme, Qt::CaseInsensitive);
}

// The phone's page comes from this computer's relay at the phones' address (plain http on this
// computer's network address unless it is an https:// one), or from the relay server, over https
// exactly when the server is reached over wss.
bool pageIsHttps(const ReadinessInputs& in) {
    if (in.ownRelay) return startsWithScheme(in.phonesAddress, QLatin1String("https://"));
    return startsWithScheme(in.relayURL, QLatin1String("wss://"));
}

}  // namespace

Readiness readiness(const ReadinessInputs& in) {
    switch (in.hooks.state) {
        case HookState::missing:
            return Readiness::hooksMissing;
        case HookState::otherPort:
            return Readiness::hooksOtherPort;
        case HookState::otherToken:
            return Readiness::hooksOtherToken;
        case HookState::unreadable:
            return Readiness::hooksUnreadable;
        case HookState::installed:
            break;
    }
    if (in.hookMissed) return Readiness::hookMissed;
    // A relay server has its own contact; only this computer's relay needs the user's.
    if (in.ownRelay && in.pushContact.trimmed().isEmpty()) return Readiness::noPushContact;
    if (!pageIsHttps(in)) return Readiness::plainHttp;
    if (!in.webPushDevice) return Readiness::noPhone;
    return Readiness::ready;
}

QString readinessText(Readiness what, const ReadinessInputs& in) {
    const QString setUp = QStringLiteral(" \u2014 choose Set Up Notifications\u2026");
    switch (what) {
        case Readiness::ready:
            return QStringLiteral("Notifications ready");
        case Readiness::hooksMissing:
            return QStringLiteral("Notifications: hooks not installed") + setUp;
        case Readiness::hooksOtherPort:
            return QStringLiteral("Notifications: hooks post to port %1, not %2")
                       .arg(in.hooks.port)
                       .arg(kDaemonHookPort) +
                   setUp;
        case Readiness::hooksOtherToken:
            return QStringLiteral("Notifications: hooks carry another token") + setUp;
        case Readiness::hooksUnreadable:
            return QStringLiteral(
                "Notifications: ~/.claude/settings.json is not valid JSON \u2014 fix it, then "
                "choose Set Up Notifications\u2026");
        case Readiness::hookMissed:
            return QStringLiteral(
                "Notifications: no hook has reached the daemon, curl not found \u2014 install "
                "curl");
        case Readiness::noPushContact:
            return QStringLiteral(
                "Notifications: no contact for push services \u2014 add one in Settings\u2026");
        case Readiness::plainHttp:
            return QStringLiteral(
                "Notifications: this network's page is plain http \u2014 set an https:// address "
                "in Settings\u2026");
        case Readiness::noPhone:
            return QStringLiteral(
                "Notifications: no phone has turned notifications on \u2014 turn them on in the "
                "phone's page");
    }
    return {};
}

bool hasWebPushDevice(const QString& devicesPath) {
    QFile file(devicesPath);
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().startsWith("webpush:")) return true;
    }
    return false;
}

}  // namespace ostrel
