// Asking the daemon program for a fresh pair link: it runs once more as a short-lived second child
// with its `pair --json` command, which opens a new pairing window and prints {"link","room","url"}
// (url: the relay's page with the link's payload as its fragment, which a phone's camera opens).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <optional>

namespace ostrel {

// The controller's own errors.
enum class DaemonError { missingHelper, pairingFailed };

// The link, or an error: one of the controller's own, or the platform's (a failed launch, a JSON
// parse error), each with its description.
struct PairLinkResult {
    std::optional<QString> link;
    // The page address for the code; the link itself where the daemon gives none.
    QString url;
    std::optional<DaemonError> daemonError;
    QString errorDescription;

    bool ok() const { return link.has_value(); }
    static PairLinkResult success(QString link);
    static PairLinkResult failure(DaemonError error);
    static PairLinkResult platformFailure(QString description);
};

// One run of `daemonPath pair --json --relay RELAY --name NAME` with `environment`, on the event
// loop of the thread that made it: its error output goes where the application's goes, its whole
// output is read when it exits (whose status is not looked at), and `finished` reports the link
// once. A command that has not ended within the time limit is killed and reported as failed. The
// request deletes itself after reporting; a missing program is reported from the event loop too,
// so a caller always connects first.
class PairLinkRequest : public QObject {
    Q_OBJECT

  public:
    static constexpr int kTimeLimitMs = 20000;

    PairLinkRequest(QString daemonPath, QProcessEnvironment environment, QString relayURL,
                    QString machineName, QObject* parent = nullptr, int timeLimitMs = kTimeLimitMs);
    ~PairLinkRequest() override;

    // The pair command's process id while it runs, else 0.
    qint64 processId() const { return command_.processId(); }

  signals:
    void finished(const ostrel::PairLinkResult& result);

  private:
    void start(const QString& daemonPath, const QProcessEnvironment& environment,
               const QString& relayURL, const QString& machineName);
    void report(const PairLinkResult& result);

    QProcess command_;
    QTimer limit_;
    int timeLimitMs_;
    bool reported_ = false;
};

// The link in the pair command's output: a JSON object whose values are all texts, with a "link"
// and, from daemons that give one, a "url".
PairLinkResult pairLinkFromOutput(const QByteArray& output);

}  // namespace ostrel
