// Reading the daemon's merged output: each chunk is decoded whole or dropped, split into lines,
// and each line tested against the status rules. A chunk stands alone: a line cut between two
// chunks becomes two lines, each tested by itself.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "menubar/daemon_status.h"

namespace ostrel {

// The chunk as text, or nothing when it is not valid UTF-8 (a multi-byte character cut at either
// end of the chunk counts as invalid). A leading byte-order mark is kept as a character.
std::optional<QString> decodeOutputChunk(const QByteArray& chunk);

// The lines of a text: split at every line feed, empty pieces dropped, nothing trimmed. A carriage
// return directly before a line feed joins it into one character, which does not split.
QStringList splitOutputLines(const QString& text);

// The status a daemon line sets, tested in this order:
//   1. a failed dial to the relay (relayProblemForLine)                          ->
//   relayUnreachable
//   2. "attached PTY", or the relay's attach line "relay: client N attached …" -> attached
//   3. both "client" and "left", anywhere                                       -> running
//   4. "relay: connected to room"                                               -> running
// Any other line leaves the status alone.
std::optional<Status> statusForLine(const QString& line);

// The phones that have a terminal attached over the relay, followed through the daemon's lines by
// client number, so that one phone leaving does not hide another that is still attached. The
// daemon's message begins at the first "relay: " of a line (a target a phone named comes after
// it); after "relay: client N ":
//   "attached …"                     -> N is attached
//   "left" (the end of the line)     -> N has gone
//   "cut off: …"                     -> N has gone (its connection was dropped)
//   "authenticated as …"             -> a new connection under N: its old terminal has ended
// "relay: connected to room …" and "relay: disconnected (reconnecting)" begin a new connection to
// the relay, on which no phone is attached yet.
class AttachedPhones {
  public:
    // Whether the line took an attached phone away.
    bool follow(const QString& line);
    void clear() { clients_.clear(); }
    qsizetype count() const { return clients_.size(); }

  private:
    QSet<quint32> clients_;
};

// What a failed dial to the relay says, from the daemon's line "relay: dial URL failed: REASON
// (retrying)": the relay's address (the URL before its room path) and the reason, as
// "ADDRESS (REASON)". Nothing for any other line.
std::optional<QString> relayProblemForLine(const QString& line);

// Why the daemon is about to end, from a line it writes just before it exits: the message of the
// line "another ostrel-daemon (pid N) is using DIR" (from "another" on, without the date and
// time), which a daemon logs when one already runs on the same state directory. Nothing for any
// other line.
std::optional<QString> stopReasonForLine(const QString& line);

// What a daemon line says of the assistant's hooks: true for "no hook has reached the daemon since
// it started" (its hook command found no curl), false for "hook received, the first since the
// daemon started", each the line's message right after its date and time. Nothing for any other
// line.
std::optional<bool> hookMissForLine(const QString& line);

}  // namespace ostrel
