// The phone's commands. Each returns its failure as one clear message; success output goes to
// standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "daemon/platform/base/result.h"
#include "tools/phone/phone_state.h"
#include "tools/phone/relay_socket.h"

namespace ostrel::phone {

struct PhoneOptions {
    std::string stateDir;
    std::string relay;  // relay base URL instead of the stored one (or the link's)
    RelaySocket::Duration timeout = std::chrono::seconds(10);
    std::string daemon;  // which paired daemon; may be empty when only one is paired
    bool json = false;   // list: the daemon's answer as JSON
    RelaySocket::Duration linger = std::chrono::seconds(1);  // attach: after input ends
    std::optional<std::uint16_t> cols, rows;                 // attach: instead of the terminal's
};

// pair LINK: pairs with the daemon of a pair link and records it.
boost::asio::awaitable<Status> pairCommand(const PhoneOptions& opts, const std::string& link);
// list: the daemon's attachable sessions.
boost::asio::awaitable<Status> listCommand(const PhoneOptions& opts);
// attach [TARGET]: an interactive terminal, or a pipe when standard input is not a terminal.
boost::asio::awaitable<Status> attachCommand(const PhoneOptions& opts, const std::string& target);
// register-device TOKEN: hands a push device token to the daemon.
boost::asio::awaitable<Status> registerDeviceCommand(const PhoneOptions& opts,
                                                     const std::string& token);
// daemons: the paired daemons.
Status daemonsCommand(const PhoneOptions& opts);

// The phone's key and the daemon that `opts` names.
struct Chosen {
    PhoneKey key;
    PairedDaemon daemon;
};
Result<Chosen> chooseDaemon(const PhoneOptions& opts);

}  // namespace ostrel::phone
