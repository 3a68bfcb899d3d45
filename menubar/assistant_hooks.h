// The assistant's hooks as the tray sees them: whether its settings file (~/.claude/settings.json,
// as the daemon program's install-hooks command writes it) holds the hook command for both the
// "Notification" and the "Stop" event, and whether that command posts to the port and with a
// token that the daemon run by the tray accepts. The tray only reads these files; install-hooks
// writes them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace ostrel {

// The port of the daemon's local listener as the tray runs it (it passes no --listen), which is
// where the hook command must post.
inline constexpr int kDaemonHookPort = 8787;

// $HOME/.claude/settings.json.
QString assistantSettingsPath();
// $HOME/.ostrel, the daemon's state directory.
QString daemonStateDirectory();

enum class HookState {
    missing,     // no hook command of ours for one of the two events, or no settings file
    installed,   // both events post to the port with a token the daemon accepts
    otherPort,   // one of them posts to another port
    otherToken,  // one of them carries a token the daemon does not accept
    unreadable,  // the settings file is not a JSON object
};

struct HookCheck {
    HookState state = HookState::missing;
    // The port the installed command posts to, when it is another one.
    int port = 0;
    // Why the settings file cannot be read as settings, when it cannot.
    QString problem;
};

// One hook command of ours, as found in a settings document: where it posts and with what token
// (percent-decoded).
struct InstalledHook {
    QString command;
    int port = 0;
    QString token;
};

// The hook command of ours among `event`'s entries in the settings text (the last one when there
// are several); nothing when there is none or the text is no JSON object.
std::optional<InstalledHook> installedHook(const QByteArray& settingsText, const QString& event);
// How many entries of `event` are not ours.
int foreignHookEntries(const QByteArray& settingsText, const QString& event);

// The check of a settings file's text (`exists` false: there is no file) against the port and the
// tokens the daemon accepts.
HookCheck checkHooks(const QByteArray& settingsText, bool exists, int port,
                     const QStringList& tokens);
// The check of the user's own settings file against kDaemonHookPort and the tokens in the state
// directory (the hook token and the connection token, either of which opens /hook).
HookCheck checkInstalledHooks();

}  // namespace ostrel
