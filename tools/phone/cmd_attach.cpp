// attach: the terminal of one session through the daemon. With standard input on a terminal it
// runs in raw mode (keystrokes as terminal bytes, window-size changes as "resize", Enter ~ .
// detaches); otherwise it pipes standard input to the terminal and the terminal's output to
// standard output, and ends a while (the linger) after its input has ended.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/phone/commands.h"
#include "tools/phone/daemon_link.h"
#include "tools/phone/escape_scanner.h"
#include "tools/phone/phone_protocol.h"
#include "tools/phone/stdin_reader.h"
#include "tools/phone/terminal_mode.h"

namespace ostrel::phone {

namespace asio = boost::asio;

namespace {

constexpr WindowSize kDefaultSize{80, 24};
// Every producer below has at most one or two events outstanding, far fewer than this.
constexpr std::size_t kEventCapacity = 16;

struct Event {
    enum Kind { input, inputEnded, resize, lingerOver, signalled, connectionEnded } kind;
    std::string data;  // input bytes, or why the connection ended
};
using EventChannel = asio::experimental::channel<void(boost::system::error_code, Event)>;

// One attach, shared by its tasks and handlers; everything runs on the I/O thread.
class AttachSession : public std::enable_shared_from_this<AttachSession> {
  public:
    AttachSession(asio::any_io_executor ex, const PhoneOptions& opts, DaemonLink& link, bool tty)
        : ex_(ex),
          opts_(opts),
          link_(link),
          tty_(tty),
          events_(ex, kEventCapacity),
          linger_(ex),
          winch_(ex, SIGWINCH),
          quit_(ex, SIGINT, SIGTERM, SIGHUP) {}

    asio::awaitable<Status> run(const std::string& target);

  private:
    void post(Event e) { events_.try_send(boost::system::error_code{}, std::move(e)); }
    asio::awaitable<void> readOutput();
    void watchWindow();
    void watchQuit();
    WindowSize currentSize() const;

    asio::any_io_executor ex_;
    const PhoneOptions& opts_;
    DaemonLink& link_;
    const bool tty_;
    EventChannel events_;
    asio::steady_timer linger_;
    asio::signal_set winch_;
    asio::signal_set quit_;
    bool resizeQueued_ = false;
    bool outputEnded_ = false;
};

WindowSize AttachSession::currentSize() const {
    WindowSize size = kDefaultSize;
    if (auto s = windowSize(STDIN_FILENO)) {
        size = *s;
    } else if (auto o = windowSize(STDOUT_FILENO)) {
        size = *o;
    }
    if (opts_.cols) size.cols = *opts_.cols;
    if (opts_.rows) size.rows = *opts_.rows;
    return size;
}

asio::awaitable<void> AttachSession::readOutput() {
    auto self = shared_from_this();
    std::string why;
    for (;;) {
        auto msg = co_await link_.receiveInner();
        if (!msg) {
            why = msg.message();
            break;
        }
        if (msg->size() > 1 && (*msg)[0] == kInnerTerminal) {
            std::string_view bytes(reinterpret_cast<const char*>(msg->data()) + 1, msg->size() - 1);
            if (!writeAll(STDOUT_FILENO, bytes)) {
                why = "standard output closed";
                break;
            }
        }
    }
    outputEnded_ = true;
    post({Event::connectionEnded, why});
}

void AttachSession::watchWindow() {
    winch_.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
        if (ec) return;
        if (!self->resizeQueued_) {
            self->resizeQueued_ = true;
            self->post({Event::resize, {}});
        }
        self->watchWindow();
    });
}

void AttachSession::watchQuit() {
    quit_.async_wait([self = shared_from_this()](boost::system::error_code ec, int sig) {
        if (ec) return;
        self->post({Event::signalled, strsignal(sig)});
    });
}

asio::awaitable<Status> AttachSession::run(const std::string& target) {
    WindowSize size = currentSize();
    // (Messages are built into named variables before co_await: GCC 12 mishandles temporaries
    // with destructors in a co_await expression.)
    const Bytes resize = innerResize(size.cols, size.rows);
    if (Status s = co_await link_.sendInner(resize); !s) co_return s;
    const Bytes attach = innerAttach(target);
    if (Status s = co_await link_.sendInner(attach); !s) co_return s;

    std::unique_ptr<RawMode> raw;
    if (tty_) {
        auto r = RawMode::enter(STDIN_FILENO);
        if (!r) co_return r.error();
        raw = std::move(*r);
    }
    auto self = shared_from_this();
    asio::co_spawn(ex_, readOutput(), asio::detached);
    if (tty_) watchWindow();
    watchQuit();
    // Declared last among the event sources: it stops handing over input first when run ends.
    auto input = std::make_unique<StdinReader>(ex_, [self](std::string chunk) {
        self->post(chunk.empty() ? Event{Event::inputEnded, {}}
                                 : Event{Event::input, std::move(chunk)});
    });

    EscapeScanner escape;
    Status result;
    for (bool done = false; !done;) {
        auto [ec, ev] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        switch (ev.kind) {
            case Event::input: {
                std::string bytes = std::move(ev.data);
                if (tty_) {
                    auto o = escape.feed(bytes);
                    bytes = std::move(o.send);
                    done = o.detach;
                }
                if (!bytes.empty()) {
                    const Bytes msg = innerTerminal(bytes);
                    if (Status s = co_await link_.sendInner(msg); !s) {
                        result = s;
                        done = true;
                    }
                }
                input->next();
                break;
            }
            case Event::inputEnded:
                // Output keeps coming for the linger, then the attach ends.
                linger_.expires_after(opts_.linger);
                linger_.async_wait([self](boost::system::error_code e) {
                    if (!e) self->post({Event::lingerOver, {}});
                });
                break;
            case Event::lingerOver:
                done = true;
                break;
            case Event::resize: {
                resizeQueued_ = false;
                WindowSize now = currentSize();
                const Bytes msg = innerResize(now.cols, now.rows);
                if (Status s = co_await link_.sendInner(msg); !s) {
                    result = s;
                    done = true;
                }
                break;
            }
            case Event::signalled:
                result = Error{"stopped by " + ev.data};
                done = true;
                break;
            case Event::connectionEnded:
                result = Error{ev.data};
                done = true;
                break;
        }
    }

    input.reset();
    linger_.cancel();
    winch_.cancel();
    quit_.cancel();
    if (!outputEnded_) {
        // Leaving on our own: close the connection, then wait for the output task to finish.
        co_await link_.socket->close(std::chrono::seconds(2));
        while (!outputEnded_) {
            auto [ec, ev] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
    }
    raw.reset();
    if (tty_) writeAll(STDOUT_FILENO, "\r\n");
    co_return result;
}

}  // namespace

asio::awaitable<Status> attachCommand(const PhoneOptions& opts, const std::string& target) {
    auto chosen = chooseDaemon(opts);
    if (!chosen) co_return chosen.error();
    auto link = co_await linkToDaemon(chosen->daemon, opts.relay, chosen->key, opts.timeout);
    if (!link) co_return link.error();
    auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<AttachSession>(ex, opts, **link, isTerminal(STDIN_FILENO));
    co_return co_await session->run(target);
}

}  // namespace ostrel::phone
