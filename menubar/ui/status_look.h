// How a daemon status is shown: the menu's status line and the tray icon's symbol.
#pragma once

#include <QIcon>
#include <QString>

#include "menubar/daemon_status.h"

namespace ostrel {

// "Stopped", "Starting…", "Running — no phone connected", "Phone connected". A daemon that
// stopped by itself and said why reads "Stopped: " and its reason.
QString statusText(Status status, const QString& stopReason = {});
// The symbol name of the tray icon for a status; our SVG icons carry these names.
QString statusIconName(Status status);
// The icon itself, from the application's resources.
QIcon statusIcon(Status status);
// The application's own icon.
QIcon applicationIcon();

}  // namespace ostrel
