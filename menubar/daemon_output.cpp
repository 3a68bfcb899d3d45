#include "menubar/daemon_output.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace ostrel {

std::optional<QString> decodeOutputChunk(const QByteArray& chunk) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(chunk);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QStringList splitOutputLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\n' || (i > 0 && text[i - 1] == u'\r')) continue;
        if (i > start) lines.append(text.mid(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) lines.append(text.mid(start));
    return lines;
}

namespace {

// "relay: client N attached ": the daemon's line when a phone attaches a terminal over the relay.
bool isRelayAttachLine(const QString& line) {
    static const QString prefix = QStringLiteral("relay: client ");
    static const QString attached = QStringLiteral(" attached ");
    for (qsizetype at = line.indexOf(prefix); at >= 0; at = line.indexOf(prefix, at + 1)) {
        qsizetype i = at + prefix.size();
        qsizetype digits = i;
        while (i < line.size() && line[i] >= u'0' && line[i] <= u'9')
            ++i;
        if (i > digits && QStringView(line).mid(i).startsWith(attached)) return true;
    }
    return false;
}

}  // namespace

bool AttachedPhones::follow(const QString& line) {
    // The first "relay: " begins the daemon's message; what a phone named (a target) comes later.
    const qsizetype at = line.indexOf(QLatin1String("relay: "));
    if (at < 0) return false;
    const QStringView message = QStringView(line).mid(at + 7);
    if (message.startsWith(QLatin1String("connected to room")) ||
        message == QLatin1String("disconnected (reconnecting)")) {
        clients_.clear();
        return false;
    }
    if (!message.startsWith(QLatin1String("client "))) return false;
    qsizetype i = 7;
    while (i < message.size() && message[i] >= u'0' && message[i] <= u'9')
        ++i;
    bool ok = false;
    const quint32 client = message.mid(7, i - 7).toUInt(&ok);
    if (!ok) return false;
    const QStringView rest = message.mid(i);
    if (rest.startsWith(QLatin1String(" attached "))) {
        clients_.insert(client);
        return false;
    }
    if (rest == QLatin1String(" left") || rest.startsWith(QLatin1String(" cut off: ")) ||
        rest.startsWith(QLatin1String(" authenticated as "))) {
        return clients_.remove(client);
    }
    return false;
}

std::optional<QString> relayProblemForLine(const QString& line) {
    static const QString dial = QStringLiteral("relay: dial ");
    static const QString failed = QStringLiteral(" failed: ");
    static const QString retrying = QStringLiteral(" (retrying)");
    const qsizetype at = line.indexOf(dial);
    if (at < 0) return std::nullopt;
    const qsizetype urlAt = at + dial.size();
    const qsizetype failedAt = line.indexOf(failed, urlAt);
    if (failedAt < 0) return std::nullopt;
    QString address = line.mid(urlAt, failedAt - urlAt);
    if (const qsizetype room = address.indexOf(QLatin1String("/room/")); room >= 0) {
        address.truncate(room);
    }
    QString reason = line.mid(failedAt + failed.size());
    if (reason.endsWith(retrying)) reason.chop(retrying.size());
    return address + QStringLiteral(" (") + reason + u')';
}

std::optional<Status> statusForLine(const QString& line) {
    if (relayProblemForLine(line)) return Status::relayUnreachable;
    if (line.contains(QLatin1String("attached PTY")) || isRelayAttachLine(line)) {
        return Status::attached;
    }
    if (line.contains(QLatin1String("client")) && line.contains(QLatin1String("left"))) {
        return Status::running;
    }
    if (line.contains(QLatin1String("relay: connected to room"))) return Status::running;
    return std::nullopt;
}

std::optional<QString> stopReasonForLine(const QString& line) {
    const qsizetype at = line.indexOf(QLatin1String("another ostrel-daemon "));
    if (at < 0 || line.indexOf(QLatin1String(" is using "), at) < 0) return std::nullopt;
    return line.mid(at);
}

std::optional<bool> hookMissForLine(const QString& line) {
    // The daemon's own message right after the date and time, never text within another message
    // (a target a phone named, say).
    static const QRegularExpression message(QStringLiteral(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (no hook has reached the daemon since it started|)"
        R"(hook received, the first since the daemon started))"));
    const QRegularExpressionMatch match = message.match(line);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).startsWith(u'n');
}

}  // namespace ostrel
