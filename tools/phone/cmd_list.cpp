#include <algorithm>

#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "tools/phone/commands.h"
#include "tools/phone/daemon_link.h"
#include "tools/phone/phone_protocol.h"
#include "tools/phone/terminal_mode.h"

namespace ostrel::phone {

namespace asio = boost::asio;

namespace {

// Text from the daemon is shown without control characters, which could drive the terminal.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

std::string padded(const std::string& s, std::size_t width) {
    return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

std::string sessionTable(const std::vector<SessionEntry>& items) {
    std::size_t idWidth = 0, titleWidth = 0;
    for (const auto& e : items) {
        idWidth = std::max(idWidth, e.id.size());
        titleWidth = std::max(titleWidth, e.title.size());
    }
    std::string out;
    for (const auto& e : items) {
        std::string line = padded(printable(e.id), idWidth) + "  " +
                           padded(printable(e.title), titleWidth) + "  " + printable(e.detail);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace

asio::awaitable<Status> listCommand(const PhoneOptions& opts) {
    auto chosen = chooseDaemon(opts);
    if (!chosen) co_return chosen.error();
    auto link = co_await linkToDaemon(chosen->daemon, opts.relay, chosen->key, opts.timeout);
    if (!link) co_return link.error();
    DaemonLink& l = **link;
    const Bytes request = innerList();
    if (Status s = co_await l.sendInner(request); !s) {
        co_return Error{"sending the list request failed: " + s.message()};
    }
    l.socket->setDeadline(opts.timeout);
    for (;;) {
        auto msg = co_await l.receiveInner();
        if (!msg) {
            if (l.socket->timedOut()) {
                co_return Error{"daemon " + l.daemon.name +
                                " did not answer the list request within " +
                                secondsText(opts.timeout)};
            }
            co_return msg.error();
        }
        if (msg->empty() || (*msg)[0] != kInnerControl) continue;
        std::string body(msg->begin() + 1, msg->end());
        auto items = decodeSessionList(body);
        if (!items) continue;
        l.socket->clearDeadline();
        writeAll(1, opts.json ? body + "\n" : sessionTable(*items));
        break;
    }
    co_await l.socket->close(opts.timeout);
    co_return Status{};
}

Status daemonsCommand(const PhoneOptions& opts) {
    auto daemons = loadDaemons(opts.stateDir);
    if (!daemons) return daemons.error();
    std::string out;
    for (const auto& d : *daemons)
        out += printable(d.name) + "  " + roomID(d.pub) + "  " + d.relay + "\n";
    writeAll(1, out);
    return {};
}

Result<Chosen> chooseDaemon(const PhoneOptions& opts) {
    auto daemons = loadDaemons(opts.stateDir);
    if (!daemons) return daemons.error();
    auto d = findDaemon(*daemons, opts.daemon);
    if (!d) return d.error();
    auto key = loadOrCreatePhoneKey(opts.stateDir);
    if (!key) return key.error();
    return Chosen{std::move(*key), std::move(*d)};
}

}  // namespace ostrel::phone
