// An encrypted link to one paired daemon through its relay room: the WebSocket, the handshake
// (hs1/hs2) and the phone's session, with inner messages sealed into and opened from data frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "daemon/e2e/crypto.h"
#include "tools/phone/phone_state.h"
#include "tools/phone/relay_socket.h"

namespace ostrel::phone {

struct DaemonLink {
    PairedDaemon daemon;
    std::shared_ptr<RelaySocket> socket;
    std::unique_ptr<session> sess;

    // Seals one inner message and sends it.
    boost::asio::awaitable<Status> sendInner(const Bytes& plaintext);
    // The next inner message: frames other than data frames are skipped; a data frame that does
    // not open is an error ("bad data frame from the daemon: …").
    boost::asio::awaitable<Result<Bytes>> receiveInner();
};

// Joins the daemon's room (through `relayOverride` when it is not empty) and performs the
// handshake. Without hs2 within `timeout` the error says that the daemon did not answer.
boost::asio::awaitable<Result<std::unique_ptr<DaemonLink>>> linkToDaemon(
    const PairedDaemon& daemon, const std::string& relayOverride, const PhoneKey& key,
    RelaySocket::Duration timeout);

// "N s" for a time-out in messages.
std::string secondsText(RelaySocket::Duration d);

}  // namespace ostrel::phone
