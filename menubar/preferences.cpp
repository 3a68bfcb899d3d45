#include "menubar/preferences.h"

#include <QFile>
#include <QSysInfo>

namespace ostrel {

Preferences::Preferences()
    : store_(std::make_unique<QSettings>(QStringLiteral("ostrel"), QStringLiteral("ostrel"))) {}

Preferences::Preferences(const QString& iniFile)
    : store_(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

std::optional<QString> Preferences::text(const char* key) const {
    QString k = QString::fromLatin1(key);
    if (!store_->contains(k)) return std::nullopt;
    return store_->value(k).toString();
}

void Preferences::setText(const char* key, const QString& value) {
    store_->setValue(QString::fromLatin1(key), value);
    store_->sync();
}

bool Preferences::flag(const char* key) const {
    return store_->value(QString::fromLatin1(key), false).toBool();
}

void Preferences::setFlag(const char* key, bool value) {
    store_->setValue(QString::fromLatin1(key), value);
    store_->sync();
}

QString Preferences::pushContact() const {
    return text(preference::kPushContact).value_or(QString());
}

void Preferences::setPushContact(const QString& contact) {
    setText(preference::kPushContact, contact);
}

QString Preferences::phonesAddress() const {
    return text(preference::kPhonesAddress).value_or(QString());
}

void Preferences::setPhonesAddress(const QString& address) {
    setText(preference::kPhonesAddress, address);
}

QString prettyHostName(const QString& machineInfo) {
    static const QString key = QStringLiteral("PRETTY_HOSTNAME=");
    for (const QString& raw : machineInfo.split(u'\n')) {
        QString line = raw.trimmed();
        if (!line.startsWith(key)) continue;
        QString value = line.mid(key.size());
        // Shell-style value: quoted in ' or " (with \ escapes inside "), or bare.
        QString out;
        QChar quote;
        for (qsizetype i = 0; i < value.size(); ++i) {
            QChar c = value[i];
            if (quote.isNull() && (c == u'"' || c == u'\'')) {
                quote = c;
            } else if (!quote.isNull() && c == quote) {
                quote = QChar();
            } else if (c == u'\\' && quote != u'\'' && i + 1 < value.size()) {
                out += value[++i];
            } else {
                out += c;
            }
        }
        return out.trimmed();
    }
    return {};
}

QString computerName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QString pretty = prettyHostName(QString::fromUtf8(info.readAll()));
        if (!pretty.isEmpty()) return pretty;
    }
    return QSysInfo::machineHostName();
}

QString defaultRelayURL() {
    return QStringLiteral(OSTREL_DEFAULT_RELAY);
}

}  // namespace ostrel
