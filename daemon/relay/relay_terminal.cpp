// Relay terminals: a phone's tmux client on a pseudo-terminal, its output pumped back sealed,
// and the teardown that ends it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "daemon/config/settings.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/os/blocking.h"
#include "daemon/platform/os/memory.h"
#include "daemon/platform/os/process.h"
#include "daemon/platform/os/terminal.h"
#include "daemon/relay/relay_client.h"
#include "daemon/relay/relay_wire.h"
#include "daemon/sessions/attach_target.h"

namespace ostrel {

namespace asio = boost::asio;

asio::awaitable<void> relayPeer::close() {
    // Queued input is dropped by the input writer when its write fails on the closed terminal;
    // it may be writing from the queue's front right now.
    closed = true;
    if (ptmx) {
        boost::system::error_code ec;
        ptmx->close(ec);
    }
    if (cmd > 0) {
        pid_t pid = cmd;
        cmd = -1;
        co_await endTerminal(pid);
    }
    // What this phone's buffers and terminal took goes back to the system.
    releaseFreeMemorySoon(co_await asio::this_coro::executor);
}

asio::awaitable<void> relayClient::queueInput(std::shared_ptr<relayPeer> peer, Bytes keys) {
    if (peer->inputBytes + keys.size() > kPeerInputLimit) {
        logLine("relay: client " + std::to_string(peer->id) + " cut off: its terminal left " +
                std::to_string(peer->inputBytes) + " bytes of input unread");
        if (auto it = peers_.find(peer->id); it != peers_.end() && it->second == peer) {
            peers_.erase(it);
        }
        co_await peer->close();
        co_return;
    }
    peer->inputBytes += keys.size();
    peer->input.push_back(std::move(keys));
    if (!peer->inputWriting) {
        peer->inputWriting = true;
        asio::co_spawn(
            io_, [self = shared_from_this(), peer] { return self->inputWriter(peer); },
            asio::detached);
    }
}

asio::awaitable<void> relayClient::inputWriter(std::shared_ptr<relayPeer> peer) {
    while (!peer->input.empty() && !peer->closed && peer->ptmx && peer->ptmx->is_open()) {
        boost::system::error_code ec;
        // The front stays queued (and counted) until the terminal has taken all of it.
        const Bytes& keys = peer->input.front();
        co_await asio::async_write(*peer->ptmx, asio::buffer(keys),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        peer->inputBytes -= peer->input.front().size();
        peer->input.pop_front();
    }
    peer->input.clear();
    peer->inputBytes = 0;
    peer->inputWriting = false;
}

asio::awaitable<void> relayClient::attachPTY(std::shared_ptr<relayPeer> peer, std::uint16_t cols,
                                             std::uint16_t rows) {
    if (peer->ptmx || peer->closed) co_return;
    auto tmux = tmuxPath();
    if (!tmux) {
        logLine("relay: " + tmux.message());
        co_return;
    }
    std::string target = peer->target.empty() ? "tmux:" + settings().session : peer->target;
    Command command = commandForTarget(*tmux, target);
    auto child = startTerminal(command.program, command.args, rows, cols);
    if (!child) {
        logLine("relay: pty start failed: " + child.message());
        co_return;
    }
    peer->ptmx.emplace(io_, child->master);
    peer->cmd = child->pid;
    asio::co_spawn(
        io_, [self = shared_from_this(), peer] { return self->outputPump(peer); }, asio::detached);
    // The target comes from the phone: its control characters are escaped, so it cannot start a
    // line of its own in the log that the tray application reads.
    logLine("relay: client " + std::to_string(peer->id) + " attached " + escapeControls(target) +
            " (" + std::to_string(cols) + "x" + std::to_string(rows) + ")");
}

asio::awaitable<void> relayClient::outputPump(std::shared_ptr<relayPeer> peer) {
    // Byte 0 of each read is the inner message kind; every read becomes one data frame.
    TerminalOutput toPhone = [this, peer](std::vector<std::uint8_t>& buf,
                                          std::size_t n) -> asio::awaitable<bool> {
        if (peer->closed) co_return false;
        buf[0] = kInnerTerminal;
        sealAndSend(*peer, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(1 + n)));
        // Read the terminal again only once the relay has taken most of this phone's output.
        if (auto conn = conn_) co_await conn->waitForRoom(peer->id);
        co_return !peer->closed;
    };
    co_await pumpTerminal(*peer->ptmx, 1, toPhone);
    // The tmux client ended (its session was killed, say) while the phone stays: its process is
    // reaped and its terminal closed now rather than at the phone's teardown. The peer stays
    // attached: later keystrokes find the terminal closed and are dropped, and a second "attach"
    // still starts nothing.
    if (peer->closed) co_return;
    if (peer->ptmx) {
        boost::system::error_code ec;
        peer->ptmx->close(ec);
    }
    if (peer->cmd > 0) {
        pid_t pid = peer->cmd;
        peer->cmd = -1;
        co_await endTerminal(pid);
    }
}

}  // namespace ostrel
