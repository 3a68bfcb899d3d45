// A test "application": an isolated HOME, TMUX_TMPDIR and XDG_CONFIG_HOME, a directory that plays
// the application's executable directory (where a fake or wrapped ostrel-daemon goes), a
// preferences file and the XDG autostart login item, and a way to run the event loop until a
// condition holds.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "menubar/daemon_controller.h"
#include "menubar/preferences.h"
#include "menubar/xdg_autostart.h"
#include "tests/support/test_env.h"

namespace ostrel::test {

// Runs the event loop until `pred` holds or `seconds` pass; whether it holds.
template <class Pred>
bool spinUntil(Pred pred, double seconds = 10.0) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > seconds * 1000) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        usleep(2000);
    }
    return true;
}

// Runs the event loop for `seconds`.
inline void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// Whether a process has ended and been reaped (a zombie still counts as there).
inline bool processGone(qint64 pid) {
    if (pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// What a pair-link request reports, with the event loop run until it does (at most 30 s).
inline PairLinkResult pairLinkOf(PairLinkRequest* request) {
    std::optional<PairLinkResult> result;
    QObject::connect(request, &PairLinkRequest::finished,
                     [&result](const PairLinkResult& r) { result = r; });
    if (!spinUntil([&] { return result.has_value(); }, 30)) {
        return PairLinkResult::platformFailure(QStringLiteral("no answer from the request"));
    }
    return *result;
}

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

struct MenubarEnv {
    TestEnv env;
    std::string appDir = env.root() + "/app";
    std::string configDir = env.root() + "/config";
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<XdgAutostartLoginItem> loginItem;
    std::string oldConfig;
    bool hadConfig = false;

    MenubarEnv() {
        std::filesystem::create_directories(appDir);
        std::filesystem::create_directories(configDir);
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) {
            hadConfig = true;
            oldConfig = c;
        }
        setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
        preferences = std::make_unique<Preferences>(q(env.root() + "/preferences.ini"));
        loginItem = std::make_unique<XdgAutostartLoginItem>(q(appDir + "/ostrel"));
    }
    ~MenubarEnv() {
        if (hadConfig) {
            setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }

    std::string daemonFile() const { return appDir + "/ostrel-daemon"; }
    std::string autostartEntry() const { return configDir + "/autostart/ostrel.desktop"; }

    // Puts an executable shell script in place of ostrel-daemon.
    void fakeDaemon(const std::string& body) {
        spit(daemonFile(), "#!/bin/sh\n" + body);
        ::chmod(daemonFile().c_str(), 0755);
    }

    // The real ostrel program copied beside a fake daemon that notes its pid in `launches` and
    // waits (the program finds ostrel-daemon beside itself); returns the program's path.
    std::string programBesideAFakeDaemon(const std::string& launches) {
        const std::string program = appDir + "/ostrel";
        std::filesystem::copy_file(binPath("ostrel"), program);
        ::chmod(program.c_str(), 0755);
        fakeDaemon("echo $$ >> '" + launches + "'\nexec /bin/sleep 60\n");
        return program;
    }

    // A fake daemon that notes each launch and then waits; `before` runs between the two.
    std::string launchesFile() const { return env.root() + "/launches"; }
    void countingDaemon(const std::string& before = "") {
        fakeDaemon("echo launch >> '" + launchesFile() + "'\n" + before + "exec /bin/sleep 60\n");
    }
    int launches() const {
        std::string text = slurp(launchesFile());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    std::unique_ptr<DaemonController> controller() {
        return std::make_unique<DaemonController>(*preferences, *loginItem, q(appDir));
    }
};

}  // namespace ostrel::test
