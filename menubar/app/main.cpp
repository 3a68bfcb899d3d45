// ostrel: the tray application that supervises ostrel-daemon, shows pairing codes and keeps the
// settings. One instance per user; a second start brings the first one forward and exits.
#include <QApplication>
#include <cstdio>
#include <string_view>

#include "menubar/app/ostrel_menu_app.h"
#include "menubar/app/single_instance.h"

int main(int argc, char** argv) {
    // Answered before any window system is needed.
    if (argc >= 2 &&
        (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
        std::printf("ostrel %s\n", OSTREL_VERSION);
        return 0;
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
    ostrel::OstrelMenuApp menuApp;
    QString error;
    if (!instance.listen([&menuApp] { menuApp.bringForward(); }, &error)) {
        std::fprintf(stderr, "ostrel: cannot watch for a second start: %s\n", qPrintable(error));
    }
    return app.exec();
}
