// Shared pieces of the terminal benchmarks.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/platform/os/process.h"

namespace ostrel::bench {

constexpr int kEchoSamples = 300;
constexpr std::size_t kOutputBytes = 64u << 20;  // the text the command prints
constexpr const char* kDoneMark = "DONE-42";     // printed as DONE-$((6*7)) when it has finished

// A temporary HOME and TMUX_TMPDIR for the whole benchmark, removed at the end.
struct Sandbox {
    Sandbox(const std::string& name);
    ~Sandbox();
    std::string root;
    std::string bin;         // directory of the benchmark's own executable
    std::string outputFile;  // kOutputBytes of text in lines of 100 characters
};

// A child process with its standard error in a file; killed and reaped on destruction.
struct Child {
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::string& errFile);
    ~Child();
    bool waitForErr(const std::string& text, double seconds = 10) const;
    std::string err() const;
    pid_t pid = -1;
    std::string errFile;
};

// Between two measured opens: time for the last tmux client to be ended and reaped, so that no
// open is measured while tmux is still tearing down the one before.
constexpr auto kOpenSettle = std::chrono::milliseconds(100);

long rssKiB(pid_t pid);
// A process's user + system CPU time so far, in microseconds (in clock ticks of /proc/PID/stat,
// so in steps of 10 ms on most systems); -1 when it cannot be read.
double cpuMicros(pid_t pid);
// The anonymous part of a process's resident memory (heap, stacks, written data), in KiB: what it
// holds of its own, without the pages of its program and libraries mapped from files.
long rssAnonKiB(pid_t pid);

// A terminal seen by the benchmark: something to type into and read from.
struct Terminal {
    virtual ~Terminal() = default;
    virtual void type(const std::string& s) = 0;
    // Terminal output that is available, waiting at most `ms` for the first bytes; "" on time-out.
    virtual std::string read(int ms) = 0;
};

struct PtyTerminal : Terminal {
    explicit PtyTerminal(PtyChild c) : child(c) {}
    ~PtyTerminal() override;
    void type(const std::string& s) override;
    std::string read(int ms) override;
    PtyChild child;
};

// A plain WebSocket to 127.0.0.1, binary messages both ways.
struct WsLink {
    WsLink(unsigned short port, const std::string& target);
    void send(const std::string& data);
    // One message, waiting at most `ms` for it to start; "" on time-out.
    bool read(int ms, std::string& out);
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
};

struct WsTerminal : Terminal {
    WsTerminal(unsigned short port, const std::string& target) : link(port, target) {}
    void type(const std::string& s) override { link.send(s); }
    std::string read(int ms) override;
    WsLink link;
};

// Reads until `mark` appears or `seconds` pass; returns whether it appeared.
bool readUntil(Terminal& t, const std::string& mark, double seconds);
// Seconds to print the output file through the terminal, until the done mark shows.
double outputSeconds(Terminal& t, const std::string& file);
// Milliseconds from opening a terminal (`open` connects) until a typed echo command's output
// comes back; -1 when it does not within 10 s.
double openToEchoMs(const std::function<std::unique_ptr<Terminal>()>& open);
// Round trips of one typed character and its echo, in milliseconds, sorted.
std::vector<double> echoTimes(Terminal& t);
double percentile(const std::vector<double>& sorted, double p);
// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
unsigned short freeLoopbackPort();

}  // namespace ostrel::bench
