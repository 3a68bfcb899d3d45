// FrameDispatch: what each frame from a phone means, and the phones that completed a handshake on
// the current relay connection. Pairing, handshakes and data frames with their inner messages are
// handled on the relay reader task, one frame at a time; no failure is ever answered. Nothing here
// waits on one phone's terminal or on tmux: what the phone asks of its terminal and its session
// lists is handed to its peer (relay_peer.h), which works on tasks of its own. Everything here runs
// on the I/O thread, so it needs no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/relay/drop_count.h"
#include "daemon/relay/handshake_budget.h"
#include "daemon/relay/relay_peer.h"
#include "daemon/relay/repeat_log.h"

namespace ostrel {

class FrameDispatch {
  public:
    // `dPriv` and `dPub`, the daemon's keys, outlive the dispatch.
    FrameDispatch(boost::asio::any_io_executor io, const SecretBytes& dPriv, const Bytes& dPub);

    // Handles one frame from phone `client`, answering through `sink`, the relay connection it
    // came on; a phone that completes a handshake becomes a peer that holds `sink` weakly.
    boost::asio::awaitable<void> handleFrame(std::uint32_t client, Bytes frame,
                                             std::weak_ptr<PeerSink> sink);
    // The relay says phone `client` has gone: its budget is forgotten and its terminal ended.
    boost::asio::awaitable<void> phoneLeft(std::uint32_t client);
    // A fresh connection: every client number's budget starts afresh.
    void resetBudget() { budget_.reset(); }
    // Ends every phone's terminal and forgets the phones.
    boost::asio::awaitable<void> closePeers();

  private:
    boost::asio::awaitable<void> handleInner(std::shared_ptr<relayPeer> peer, Bytes plaintext);
    // Cuts a phone off: it is forgotten and its terminal ended.
    boost::asio::awaitable<void> dropPeer(std::shared_ptr<relayPeer> peer);

    boost::asio::any_io_executor io_;
    const SecretBytes& dPriv_;
    const Bytes& dPub_;

    std::map<std::uint32_t, std::shared_ptr<relayPeer>> peers_;
    // Handshakes and pair requests: how many are worked on, the paired keys they are checked
    // against, and their failure lines, which a stranger can cause by the thousand; those over
    // the budget are only counted.
    HandshakeBudget budget_;
    AuthorizedKeys authorized_;
    RepeatLog failures_;
    DropCount overBudget_;
};

}  // namespace ostrel
