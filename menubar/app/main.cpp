// ostrel: the tray application that supervises ostrel-daemon, shows pairing codes and keeps the
// settings. One instance per user; a second start brings the first one forward and exits.
#include <QApplication>
#include <cstdio>
#include <string_view>

#include "menubar/app/ostrel_menu_app.h"
#include "menubar/app/quit_signals.h"
#include "menubar/app/single_instance.h"

namespace {

constexpr const char* kHelp =
    "Usage: ostrel [--help] [--version]\n"
    "ostrel sits in the system tray and runs ostrel-daemon, and ostrel-relay unless a relay\n"
    "server is set, from its own directory; its menu pairs phones, starts and stops the daemon\n"
    "and opens the settings. Without a system tray the menu is in a small window.\n"
    "Starting it while it runs brings the running one forward. Quit Ostrel in the menu, or\n"
    "SIGTERM, SIGINT or SIGHUP, stops the daemon and the relay before it ends.\n"
    "Qt's own options (-platform NAME, -display DISPLAY, ...) are passed to Qt.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version and exit\n";

// What the command line asks for before any window system is needed: help or the version (the
// first one named), or nothing.
enum class Ask { nothing, help, version };

Ask askedFor(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-help" || arg == "-h") return Ask::help;
        if (arg == "--version" || arg == "-version") return Ask::version;
    }
    return Ask::nothing;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts, so without a display, and never asking a running instance.
    switch (askedFor(argc, argv)) {
        case Ask::help:
            std::fputs(kHelp, stdout);
            return 0;
        case Ask::version:
            std::printf("ostrel %s\n", OSTREL_VERSION);
            return 0;
        case Ask::nothing:
            break;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    QApplication::setOrganizationName(QStringLiteral("ostrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostrel"));
    QApplication::setDesktopFileName(QStringLiteral("ostrel"));
    // Closing the pairing or settings window does not end the program; only Quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    ostrel::SingleInstance instance;
    if (instance.askRunningInstance()) {
        std::fprintf(stderr, "ostrel: already running; brought it forward\n");
        return 0;
    }
    // Installed before the children start: a request that comes while they do is handled once
    // the loop runs.
    ostrel::QuitSignals quitSignals;
    ostrel::OstrelMenuApp menuApp;
    QObject::connect(
        &quitSignals, &ostrel::QuitSignals::received, &menuApp, [&menuApp](int signal) {
            std::fprintf(stderr, "ostrel: %s received; stopping the daemon and the relay\n",
                         ostrel::QuitSignals::name(signal));
            menuApp.quit();
        });
    QString error;
    if (!instance.listen([&menuApp] { menuApp.bringForward(); }, &error)) {
        std::fprintf(stderr, "ostrel: cannot watch for a second start: %s\n", qPrintable(error));
    }
    return app.exec();
}
