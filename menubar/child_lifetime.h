// The tray's children end with it. On Linux each child asks the kernel, between fork and exec, for
// SIGTERM when the tray goes away, however it goes (SIGKILL, a crash), so that no daemon or relay
// is left holding its port and state directory for a next tray that cannot control them. Elsewhere
// this does nothing; the tray's own handling of termination requests stops them there.
#pragma once

#include <QProcess>

namespace ostrel {

// Arranges it for every later start of `process`.
void endWithThisProcess(QProcess& process);

}  // namespace ostrel
