#include "menubar/child_lifetime.h"

#include <unistd.h>

#if defined(__linux__)
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace ostrel {

void endWithThisProcess(QProcess& process) {
#if defined(__linux__)
    const pid_t parent = ::getpid();
    // Runs in the child before exec: async-signal-safe calls only. The request is tied to the
    // thread that forked, which for QProcess is the one that starts it: the tray's main thread.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The tray ended between fork and the request: the signal will never come, so the child
        // does not start at all.
        if (::getppid() != parent) ::_exit(127);
    });
#else
    (void)process;
#endif
}

}  // namespace ostrel
