#include "daemon/relay/relay_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "daemon/config/session_command.h"
#include "daemon/config/settings.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/os/blocking.h"
#include "daemon/platform/os/memory.h"
#include "daemon/platform/os/process.h"
#include "daemon/platform/os/terminal.h"
#include "daemon/protocol/control_msg.h"
#include "daemon/relay/relay_timings.h"
#include "daemon/sessions/attach_target.h"
#include "daemon/sessions/catalogue.h"

namespace ostrel {

namespace asio = boost::asio;

relayPeer::relayPeer(std::uint32_t id, std::unique_ptr<session> sess, asio::any_io_executor io,
                     std::weak_ptr<PeerSink> sink)
    : id(id), sess(std::move(sess)), io_(std::move(io)), sink_(std::move(sink)) {}

void relayPeer::sealAndSend(const Bytes& plaintext) {
    if (auto sink = sink_.lock()) sealInto(*sink, plaintext);
}

void relayPeer::sealInto(PeerSink& sink, const Bytes& plaintext) {
    sess->sealAndDeliver(plaintext, [&](Bytes frame) { sink.send(id, frame); });
}

asio::awaitable<void> relayPeer::endTerminalNow() {
    if (ptmx_) {
        boost::system::error_code ec;
        ptmx_->close(ec);
    }
    if (cmd_ > 0) {
        pid_t pid = cmd_;
        cmd_ = -1;
        co_await endTerminal(pid);
    }
}

asio::awaitable<void> relayPeer::close() {
    // Queued input is dropped by the input writer when its write fails on the closed terminal;
    // it may be writing from the queue's front right now.
    closed_ = true;
    co_await endTerminalNow();
    // What this phone's buffers and terminal took goes back to the system.
    releaseFreeMemorySoon(io_);
}

void relayPeer::resize(std::uint16_t newCols, std::uint16_t newRows) {
    cols = newCols;
    rows = newRows;
    if (terminalOpen()) (void)setWindowSize(ptmx_->native_handle(), rows, cols);
}

bool relayPeer::queueInput(Bytes keys) {
    if (inputBytes_ + keys.size() > kPeerInputLimit) {
        logLine("relay: client " + std::to_string(id) + " cut off: its terminal left " +
                std::to_string(inputBytes_) + " bytes of input unread");
        return false;
    }
    inputBytes_ += keys.size();
    input_.push_back(std::move(keys));
    if (!inputWriting_) {
        inputWriting_ = true;
        asio::co_spawn(
            io_, [self = shared_from_this()] { return self->inputWriter(); }, asio::detached);
    }
    return true;
}

asio::awaitable<void> relayPeer::inputWriter() {
    while (!input_.empty() && !closed_ && terminalOpen()) {
        boost::system::error_code ec;
        // The front stays queued (and counted) until the terminal has taken all of it.
        const Bytes& keys = input_.front();
        co_await asio::async_write(*ptmx_, asio::buffer(keys),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        inputBytes_ -= input_.front().size();
        input_.pop_front();
    }
    input_.clear();
    inputBytes_ = 0;
    inputWriting_ = false;
}

asio::awaitable<void> relayPeer::attach(std::uint16_t atCols, std::uint16_t atRows) {
    if (ptmx_ || closed_) co_return;
    auto sink = sink_.lock();
    if (!sink) co_return;
    auto tmux = tmuxPath();
    if (!tmux) {
        logLine("relay: " + tmux.message());
        co_return;
    }
    std::string shown = target.empty() ? "tmux:" + settings().session : target;
    Command command = commandForTarget(*tmux, shown);
    // A program that is not there would end the new session at once and show the phone only
    // tmux's "[exited]": the phone is told which command and why, and the log says it once.
    if (auto why = commandCannotStart(command.sessionCommand)) {
        // A named task: GCC 12 destroys the captures of a temporary lambda in a co_await
        // expression twice.
        auto lacksSession = [command] {
            return tmuxLacksSession(command.program, command.session);
        };
        if (co_await runBlocking(std::move(lacksSession))) {
            const std::string reason = escapeControls(*why);
            const std::string text = "ostrel: " + reason + "\r\n";
            Bytes shownText;
            shownText.reserve(text.size() + 1);
            shownText.push_back(kInnerTerminal);
            shownText.insert(shownText.end(), text.begin(), text.end());
            if (!closed_) sealInto(*sink, shownText);
            logLine("relay: client " + std::to_string(id) + " attach " + escapeControls(shown) +
                    ": " + reason);
            co_return;
        }
        if (ptmx_ || closed_) co_return;
    }
    auto child = startTerminal(command.program, command.args, atRows, atCols);
    if (!child) {
        logLine("relay: pty start failed: " + child.message());
        co_return;
    }
    ptmx_.emplace(io_, child->master);
    cmd_ = child->pid;
    asio::co_spawn(
        io_, [self = shared_from_this(), sink] { return self->outputPump(sink); }, asio::detached);
    // The target comes from the phone: its control characters are escaped, so it cannot start a
    // line of its own in the log that the tray application reads.
    logLine("relay: client " + std::to_string(id) + " attached " + escapeControls(shown) + " (" +
            std::to_string(atCols) + "x" + std::to_string(atRows) + ")");
}

asio::awaitable<void> relayPeer::outputPump(std::shared_ptr<PeerSink> sink) {
    // Byte 0 of each read is the inner message kind; every read becomes one data frame.
    TerminalOutput toPhone = [this, &sink](std::vector<std::uint8_t>& buf,
                                           std::size_t n) -> asio::awaitable<bool> {
        if (closed_) co_return false;
        buf[0] = kInnerTerminal;
        sealInto(*sink, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(1 + n)));
        // Read the terminal again only once the relay has taken most of this phone's output.
        co_await sink->waitForRoom(id);
        co_return !closed_;
    };
    co_await pumpTerminal(*ptmx_, 1, toPhone);
    // The tmux client ended (its session was killed, say) while the phone stays: its process is
    // reaped and its terminal closed now rather than at the phone's teardown. The peer stays
    // attached: later keystrokes find the terminal closed and are dropped, and a second "attach"
    // still starts nothing.
    if (closed_) co_return;
    co_await endTerminalNow();
}

void relayPeer::requestList() {
    if (listsPending_++ == 0) {
        asio::co_spawn(
            io_, [self = shared_from_this()] { return self->listAnswerer(); }, asio::detached);
    }
}

asio::awaitable<void> relayPeer::listAnswerer() {
    while (listsPending_ > 0 && !closed_) {
        auto items = co_await runBlocking([] { return listSessions(); });
        Json answer = Json::object();
        answer["items"] = Json::array();
        for (const auto& item : items)
            answer["items"].push_back(sessionItemJson(item));
        answer["type"] = "sessions";
        std::string text = jsonDump(answer);
        Bytes reply;
        reply.reserve(text.size() + 1);
        reply.push_back(kInnerControl);
        reply.insert(reply.end(), text.begin(), text.end());
        if (!closed_) sealAndSend(reply);
        --listsPending_;
    }
    listsPending_ = 0;
}

}  // namespace ostrel
