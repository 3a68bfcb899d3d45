// How a daemon status is shown: the menu's status line and the tray icon's symbol.
#pragma once

#include <QIcon>
#include <QString>

#include "menubar/daemon_status.h"

namespace ostrel {

// "Stopped", "Starting…", "Relay unreachable: ADDRESS (REASON)", "Running — no phone connected",
// "Phone connected". A daemon that stopped by itself and said why reads "Stopped: " and its
// reason. `detail` is that reason, or the relay's address and the reason it was not reached.
QString statusText(Status status, const QString& detail = {});
// The symbol name of the tray icon for a status; our SVG icons carry these names.
QString statusIconName(Status status);
// The icon itself, from the application's resources.
QIcon statusIcon(Status status);
QIcon applicationIcon();

}  // namespace ostrel
