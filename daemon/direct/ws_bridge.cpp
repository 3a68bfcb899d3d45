#include "daemon/direct/ws_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <memory>
#include <vector>

#include "daemon/config/session_command.h"
#include "daemon/config/settings.h"
#include "daemon/config/state_dir.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/query.h"
#include "daemon/platform/os/blocking.h"
#include "daemon/platform/os/memory.h"
#include "daemon/platform/os/process.h"
#include "daemon/platform/os/terminal.h"
#include "daemon/protocol/control_msg.h"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<asio::ip::tcp::socket>;
using DoneQueue = asio::experimental::channel<void(beast::error_code)>;

std::uint16_t sizeFromQuery(std::string_view value, std::uint16_t fallback) {
    // A decimal integer may carry a sign; from_chars takes only "-", so a "+" is read here.
    if (value.size() > 1 && value[0] == '+' && value[1] != '-' && value[1] != '+') {
        value.remove_prefix(1);
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc::result_out_of_range && !value.empty() && value[0] != '-') return 0xFFFF;
    if (ec != std::errc() || end != value.data() + value.size() || v < 1) return fallback;
    if (v > 0xFFFF) return 0xFFFF;
    return static_cast<std::uint16_t>(v);
}

namespace {

// Everything one bridged connection owns; shared by the handler and its two pumps, so it lives
// until the last of them has finished. All three run on the I/O thread.
struct Bridge {
    Bridge(WsStream ws, asio::posix::stream_descriptor pty)
        : ws(std::move(ws)), pty(std::move(pty)), done(this->ws.get_executor(), 2) {}
    WsStream ws;
    asio::posix::stream_descriptor pty;
    DoneQueue done;
};

// Terminal to client: the only task that writes to the WebSocket. The next read of the terminal
// waits until the last message has been handed to the socket, so a slow client slows the reads.
asio::awaitable<void> terminalPump(std::shared_ptr<Bridge> b) {
    TerminalOutput toClient = [b](std::vector<std::uint8_t>& buf,
                                  std::size_t n) -> asio::awaitable<bool> {
        beast::error_code ec;
        b->ws.binary(true);
        co_await b->ws.async_write(asio::buffer(buf.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    co_await pumpTerminal(b->pty, 0, toClient);
    b->done.try_send(beast::error_code{});
}

// Client to terminal: the only task that reads from the WebSocket.
asio::awaitable<void> socketPump(std::shared_ptr<Bridge> b) {
    beast::flat_buffer msg;
    beast::error_code ec;
    for (;;) {
        msg.clear();
        co_await b->ws.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !b->pty.is_open()) break;
        if (b->ws.got_binary()) {
            co_await asio::async_write(b->pty, msg.data(),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            continue;
        }
        auto text = beast::buffers_to_string(msg.data());
        auto m = decodeControlMsg(text);
        if (!m || m->Type != "resize" || m->Cols == 0 || m->Rows == 0) continue;
        (void)setWindowSize(b->pty.native_handle(), m->Rows, m->Cols);
    }
    b->done.try_send(beast::error_code{});
}

asio::awaitable<void> sendAndClose(WsStream& ws, const std::string& text) {
    beast::error_code ec;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    ws.next_layer().close(ec);
}

}  // namespace

asio::awaitable<void> handleWS(HttpExchange& ex) {
    const std::string target = ex.target();
    if (!tokenOK(target, activeToken())) {
        logLine("rejected " + ex.remote + ": bad or missing token");
        co_await ex.respond(http::status::unauthorized, "text/plain; charset=utf-8",
                            "unauthorized\n");
        co_return;
    }

    // The connection belongs to this handler from here on and is closed when it finishes.
    ex.keepAlive = false;
    WsStream ws(ex.stream.release_socket());
    ws.write_buffer_bytes(kWebSocketBufferBytes);
    ws.auto_fragment(false);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    beast::error_code ec;
    co_await ws.async_accept(ex.request(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        logLine("upgrade failed: " + ec.message());
        co_return;
    }

    std::uint16_t cols = sizeFromQuery(queryValue(target, "cols"), 80);
    std::uint16_t rows = sizeFromQuery(queryValue(target, "rows"), 24);

    auto tmux = tmuxPath();
    if (!tmux) {
        const std::string message = "ostrel: " + tmux.message() + "\r\n";
        co_await sendAndClose(ws, message);
        co_return;
    }
    const Settings& s = settings();
    // A program that is not there would end the new session at once and show only tmux's
    // "[exited]": the client is told which command and why, and the log says it once.
    if (auto why = commandCannotStart(s.cmd)) {
        const std::string tmuxProgram = *tmux;
        const std::string session = s.session;
        // A named task: GCC 12 destroys the captures of a temporary lambda in a co_await
        // expression twice.
        auto lacksSession = [tmuxProgram, session] {
            return tmuxLacksSession(tmuxProgram, session);
        };
        if (co_await runBlocking(std::move(lacksSession))) {
            const std::string reason = escapeControls(*why);
            logLine("client " + ex.remote + " attach to session " + quote(s.session) + ": " +
                    reason);
            co_await sendAndClose(ws, "ostrel: " + reason + "\r\n");
            co_return;
        }
    }
    auto child = startTerminal(*tmux, {kTmuxUtf8Flag, "new-session", "-A", "-s", s.session, s.cmd},
                               rows, cols);
    if (!child) {
        const std::string message = "ostrel: failed to start tmux: " + child.message() + "\r\n";
        co_await sendAndClose(ws, message);
        co_return;
    }
    logLine("client " + ex.remote + " attached to session " + quote(s.session) + " (" +
            std::to_string(cols) + "x" + std::to_string(rows) + ")");

    auto executor = co_await asio::this_coro::executor;
    auto bridge = std::make_shared<Bridge>(std::move(ws),
                                           asio::posix::stream_descriptor(executor, child->master));
    asio::co_spawn(executor, terminalPump(bridge), asio::detached);
    asio::co_spawn(executor, socketPump(bridge), asio::detached);

    co_await bridge->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));

    // Teardown, in this order: the terminal, the tmux client (killed and reaped), the log line,
    // then the network connection without a close frame.
    bridge->pty.close(ec);
    co_await endTerminal(child->pid);
    logLine("client " + ex.remote + " detached from session " + quote(s.session));
    bridge->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    bridge->ws.next_layer().close(ec);
    // What the client's buffers and the terminal's took goes back to the system.
    releaseFreeMemorySoon(executor);
}

}  // namespace ostrel
