#include "menubar/daemon_process.h"

#include "menubar/child_lifetime.h"
#include "menubar/daemon_output.h"

namespace ostrel {

DaemonProcess::DaemonProcess(QObject* parent) : QObject(parent) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setInputChannelMode(QProcess::ForwardedInputChannel);
    endWithThisProcess(process_);
    killTimer_.setSingleShot(true);
    connect(&killTimer_, &QTimer::timeout, this, [this] { process_.kill(); });
    connect(&process_, &QProcess::readyReadStandardOutput, this, &DaemonProcess::readOutput);
    connect(&process_, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                readOutput();
                killTimer_.stop();
                emit ended(status == QProcess::CrashExit, exitCode);
                deleteLater();
            });
}

DaemonProcess::~DaemonProcess() {
    // A QProcess destroyed while its child runs kills it at once; one asked to stop gets its
    // grace period first.
    if (running()) finishNow(stopping_ ? kStopGraceMs : 0);
}

bool DaemonProcess::start(const QString& program, const QStringList& arguments,
                          const QProcessEnvironment& environment, QString& failure) {
    process_.setProgram(program);
    process_.setArguments(arguments);
    process_.setProcessEnvironment(environment);
    process_.start();
    if (process_.waitForStarted(-1)) return true;
    failure = process_.errorString();
    return false;
}

void DaemonProcess::stop() {
    if (stopping_) return;
    stopping_ = true;
    if (!running()) return;
    process_.terminate();
    killTimer_.start(kStopGraceMs);
}

void DaemonProcess::finishNow(int ms) {
    disconnect(&process_, nullptr, this, nullptr);
    if (ms > 0 && process_.waitForFinished(ms)) return;
    process_.kill();
    process_.waitForFinished(-1);
}

void DaemonProcess::readOutput() {
    const QByteArray chunk = process_.readAllStandardOutput();
    if (chunk.isEmpty()) return;
    if (auto text = decodeOutputChunk(chunk)) emit output(*text);
}

}  // namespace ostrel
