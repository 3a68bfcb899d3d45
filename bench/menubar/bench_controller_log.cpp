// Floods the daemon controller with log lines: a stand-in daemon prints 200,000 lines as fast as
// it can; the controller reads, splits, tests and keeps them. Prints one JSON line: lines per
// second through appendLog, the peak RSS, and whether recentLog ends with exactly the last 200
// lines. Targets: at least 50,000 lines/s and under 40 MiB.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "menubar/daemon_controller.h"
#include "menubar/xdg_autostart.h"

namespace {

constexpr long kLines = 200000;
constexpr double kTargetLinesPerSecond = 50000;
constexpr double kTargetRssMiB = 40;

double peakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const QString appDir = dir.path() + "/app";
    QDir().mkpath(appDir);
    // The stand-in daemon is built beside this benchmark.
    const QString flood = QCoreApplication::applicationDirPath() + "/log_flood";
    if (!QFile::link(flood, appDir + "/ostrel-daemon")) return 1;
    qputenv("LOG_FLOOD_LINES", QByteArray::number(static_cast<qlonglong>(kLines)));

    ostrel::Preferences preferences(dir.path() + "/preferences.ini");
    ostrel::XdgAutostartLoginItem loginItem(appDir + "/ostrel", dir.path() + "/autostart");
    ostrel::DaemonController controller(preferences, loginItem, appDir);

    QElapsedTimer timer;
    bool ended = false;
    QObject::connect(&controller, &ostrel::DaemonController::statusChanged, [&] {
        if (controller.status() == ostrel::Status::stopped && timer.isValid()) ended = true;
    });
    timer.start();
    controller.start();
    while (!ended && timer.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;

    const QStringList& log = controller.recentLog();
    bool exact = ended && log.size() == 200;
    for (qsizetype i = 0; exact && i < log.size(); ++i) {
        exact = log[i] == QString("2026/12/15 10:00:00 relay: line %1").arg(kLines - 199 + i);
    }
    const double rate = seconds > 0 ? kLines / seconds : 0;
    const double rss = peakRssMiB();
    const bool pass = exact && rate >= kTargetLinesPerSecond && rss < kTargetRssMiB;
    std::printf(
        "{\"bench\":\"controller_log\",\"lines\":%ld,\"seconds\":%.3f,\"lines_per_second\":%.0f,"
        "\"target_lines_per_second\":%.0f,\"peak_rss_mib\":%.2f,\"target_rss_mib\":%.0f,"
        "\"last_200_exact\":%s,\"pass\":%s}\n",
        kLines, seconds, rate, kTargetLinesPerSecond, rss, kTargetRssMiB, exact ? "true" : "false",
        pass ? "true" : "false");
    return exact ? 0 : 1;
}
