#include "menubar/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace ostrel {

namespace {

const QString kEntryName = QStringLiteral("ostrel.desktop");

}  // namespace

QString defaultAutostartDirectory() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/autostart");
}

QString desktopExecArgument(const QString& argument) {
    // Characters that make an argument need quotes, from the desktop entry format.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = argument.isEmpty();
    for (QChar c : argument) {
        if (reserved.contains(c)) quote = true;
    }
    QString arg;
    for (QChar c : argument) {
        if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) arg += u'\\';
        if (c == u'%') arg += u'%';  // a field code marker stands for itself when doubled
        arg += c;
    }
    if (quote) arg = u'"' + arg + u'"';
    // The value of a key is a string, whose own escapes apply before the quoting is read.
    QString escaped;
    for (QChar c : arg) {
        if (c == u'\\') {
            escaped += QStringLiteral("\\\\");
        } else if (c == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (c == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (c == u'\r') {
            escaped += QStringLiteral("\\r");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

QString autostartEntry(const QString& executablePath) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Ostrel\n"
               "Comment=Reach your terminal sessions from your phone\n"
               "Exec=") +
           desktopExecArgument(executablePath) +
           QStringLiteral(
               "\n"
               "Icon=ostrel\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n");
}

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executablePath, QString autostartDirectory)
    : executablePath_(std::move(executablePath)), directory_(std::move(autostartDirectory)) {}

QString XdgAutostartLoginItem::entryPath() const {
    return directory_ + u'/' + kEntryName;
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return LoginItemStatus::notRegistered;
    bool inEntry = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        QString line = in.readLine().trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || line.left(eq).trimmed() != QStringLiteral("Hidden")) continue;
        if (line.mid(eq + 1).trimmed() == QStringLiteral("true")) {
            return LoginItemStatus::notRegistered;
        }
    }
    return LoginItemStatus::enabled;
}

std::optional<QString> XdgAutostartLoginItem::registerItem() {
    if (!QDir().mkpath(directory_)) {
        return QStringLiteral("cannot create the directory ") + directory_;
    }
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) {
        return QStringLiteral("cannot write ") + entryPath() + QStringLiteral(": ") +
               file.errorString();
    }
    file.write(autostartEntry(executablePath_).toUtf8());
    if (!file.commit()) {
        return QStringLiteral("cannot write ") + entryPath() + QStringLiteral(": ") +
               file.errorString();
    }
    return std::nullopt;
}

std::optional<QString> XdgAutostartLoginItem::unregisterItem() {
    QFile file(entryPath());
    if (!file.exists() && !QFileInfo(entryPath()).isSymLink()) return std::nullopt;
    if (!file.remove()) {
        return QStringLiteral("cannot remove ") + entryPath() + QStringLiteral(": ") +
               file.errorString();
    }
    return std::nullopt;
}

}  // namespace ostrel
