#include "daemon/platform/os/terminal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/platform/os/blocking.h"

namespace ostrel {

namespace asio = boost::asio;

Result<PtyChild> startTerminal(const std::string& program, const std::vector<std::string>& args,
                               std::uint16_t rows, std::uint16_t cols) {
    return startOnPty(program, args, environWith("TERM", "xterm-256color"), rows, cols);
}

namespace {

struct ReadResult {
    std::size_t n = 0;
    boost::system::error_code ec;
};

// Waits for output, then takes whatever else is already waiting without waiting again, so that a
// burst fills one buffer instead of many small ones.
asio::awaitable<ReadResult> readBurst(asio::posix::stream_descriptor& pty, std::uint8_t* at) {
    ReadResult r;
    r.n = co_await pty.async_read_some(asio::buffer(at, kTerminalReadSize),
                                       asio::redirect_error(asio::use_awaitable, r.ec));
    while (!r.ec && r.n > 0 && r.n < kTerminalReadSize && pty.is_open()) {
        boost::system::error_code more;
        std::size_t m = pty.read_some(asio::buffer(at + r.n, kTerminalReadSize - r.n), more);
        if (more || m == 0) break;  // nothing more waiting (would block) or an error to meet later
        r.n += m;
    }
    co_return r;
}

}  // namespace

asio::awaitable<void> pumpTerminal(asio::posix::stream_descriptor& pty, std::size_t headroom,
                                   const TerminalOutput& deliver) {
    using namespace asio::experimental::awaitable_operators;
    // Two buffers for the life of the terminal: one being delivered, one being read into.
    std::vector<std::uint8_t> bufs[2] = {std::vector<std::uint8_t>(headroom + kTerminalReadSize),
                                         std::vector<std::uint8_t>(headroom + kTerminalReadSize)};
    boost::system::error_code ec;
    pty.non_blocking(true, ec);  // the extra reads of a burst must never wait
    if (ec) co_return;
    int cur = 0;
    ReadResult r = co_await readBurst(pty, bufs[cur].data() + headroom);
    for (;;) {
        if (r.n == 0) break;  // end of output, or an error
        if (r.ec || !pty.is_open()) {
            co_await deliver(bufs[cur], r.n);
            break;
        }
        // Deliver this buffer while the next read fills the other. A receiver that takes no more
        // stops the reads after that one: at most two buffers are ever held.
        const int next = 1 - cur;
        auto [more, read] =
            co_await (deliver(bufs[cur], r.n) && readBurst(pty, bufs[next].data() + headroom));
        if (!more) break;
        cur = next;
        r = read;
    }
}

asio::awaitable<void> endTerminal(pid_t pid) {
    if (pid <= 0) co_return;
    auto reap = [pid] { killAndReap(pid); };
    co_await runBlocking(reap);
}

}  // namespace ostrel
