#include "tools/phone/commands.h"
#include "tools/phone/daemon_link.h"
#include "tools/phone/phone_protocol.h"
#include "tools/phone/terminal_mode.h"

namespace ostrel::phone {

namespace asio = boost::asio;

asio::awaitable<Status> registerDeviceCommand(const PhoneOptions& opts, const std::string& token) {
    auto chosen = chooseDaemon(opts);
    if (!chosen) co_return chosen.error();
    auto link = co_await linkToDaemon(chosen->daemon, opts.relay, chosen->key, opts.timeout);
    if (!link) co_return link.error();
    DaemonLink& l = **link;
    const Bytes msg = innerDeviceToken(token);
    if (Status s = co_await l.sendInner(msg); !s) {
        co_return Error{"sending the device token failed: " + s.message()};
    }
    // The closing handshake goes after the token, so the relay has passed the token on before
    // it tells the daemon that this phone left.
    co_await l.socket->close(opts.timeout);
    writeAll(1, "device token sent to " + l.daemon.name + "\n");
    co_return Status{};
}

}  // namespace ostrel::phone
