#include "daemon/relay/frame_dispatch.h"

#include "daemon/config/settings.h"
#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "daemon/e2e/pairing.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/os/blocking.h"
#include "daemon/protocol/control_msg.h"
#include "daemon/protocol/wire.h"

namespace ostrel {

namespace asio = boost::asio;

FrameDispatch::FrameDispatch(asio::any_io_executor io, const SecretBytes& dPriv, const Bytes& dPub)
    : io_(io),
      dPriv_(dPriv),
      dPub_(dPub),
      failures_(io),
      overBudget_(io, "handshakes and pair requests", "too many handshakes") {}

asio::awaitable<void> FrameDispatch::handleFrame(std::uint32_t client, Bytes frame,
                                                 std::weak_ptr<PeerSink> sink) {
    auto out = sink.lock();
    if (!out) co_return;
    const std::string number = std::to_string(client);
    switch (frame.at(0)) {
        case kFramePairRequest: {
            if (!budget_.allow(client, HandshakeBudget::Clock::now())) {
                overBudget_.add(client);
                co_return;
            }
            auto secret = co_await runBlocking([] { return activePairingSecret(); });
            if (!secret) {
                failures_.line("relay: pair request from client " + number +
                               " but no active pairing window");
                co_return;
            }
            auto phone = openPairRequest(*secret, dPub_, frame);
            if (!phone) {
                failures_.line("relay: pair request rejected: " + phone.message());
                co_return;
            }
            Bytes phoneKey = *phone;
            auto authorize = [phoneKey] { return addAuthorized(phoneKey); };
            Status stored = co_await runBlocking(authorize);
            if (!stored) {
                logLine("relay: storing authorized key failed: " + stored.message());
                co_return;
            }
            co_await runBlocking([] { burnPairingSecret(); });
            out->send(client, makePairAck(*secret, phoneKey, settings().name));
            logLine("relay: paired new phone " + base64url(phoneKey));
            co_return;
        }
        case kFrameHs1: {
            if (!budget_.allow(client, HandshakeBudget::Clock::now())) {
                overBudget_.add(client);
                co_return;
            }
            // The keys are read once and again only after the file changed; a file that cannot
            // be read (no descriptor left, no access) fails the handshake with that reason
            // instead of passing for "no phone paired".
            std::string readFailure;
            auto hs = daemonHandshake(
                dPriv_.bytes(), dPub_,
                [&](const Bytes& key) {
                    auto known = authorized_.contains(base64url(key));
                    if (!known) {
                        readFailure = "reading authorized keys: " + known.message();
                        return false;
                    }
                    return *known;
                },
                frame);
            if (!hs) {
                failures_.line("relay: handshake from client " + number +
                               " failed: " + (readFailure.empty() ? hs.message() : readFailure));
                co_return;
            }
            auto peer = std::make_shared<relayPeer>(client, std::move(hs->sess), io_, sink);
            if (auto old = peers_.find(client); old != peers_.end()) {
                auto replaced = old->second;
                peers_.erase(old);
                co_await replaced->close();
            }
            peers_[client] = peer;
            out->send(client, hs->hs2);
            logLine("relay: client " + number + " authenticated as " + base64url(hs->phonePub));
            co_return;
        }
        case kDataFrameTag: {
            auto it = peers_.find(client);
            if (it == peers_.end() || !it->second->sess) co_return;
            auto peer = it->second;
            auto plaintext = peer->sess->openData(frame);
            if (!plaintext) {
                failures_.line("relay: client " + number +
                               " bad data frame: " + plaintext.message());
                co_return;
            }
            co_await handleInner(peer, std::move(*plaintext));
            co_return;
        }
        default:
            co_return;
    }
}

asio::awaitable<void> FrameDispatch::phoneLeft(std::uint32_t client) {
    budget_.forget(client);
    auto it = peers_.find(client);
    if (it == peers_.end()) co_return;
    auto peer = it->second;
    peers_.erase(it);
    co_await peer->close();
    // The tray application reads this line to tell that no phone is attached now.
    logLine("relay: client " + std::to_string(peer->id) + " left");
}

asio::awaitable<void> FrameDispatch::closePeers() {
    auto peers = std::move(peers_);
    peers_.clear();
    for (auto& [id, peer] : peers)
        co_await peer->close();
}

asio::awaitable<void> FrameDispatch::dropPeer(std::shared_ptr<relayPeer> peer) {
    if (auto it = peers_.find(peer->id); it != peers_.end() && it->second == peer) {
        peers_.erase(it);
    }
    co_await peer->close();
}

asio::awaitable<void> FrameDispatch::handleInner(std::shared_ptr<relayPeer> peer, Bytes plaintext) {
    if (plaintext.empty()) co_return;
    switch (plaintext[0]) {
        case kInnerTerminal: {
            if (!peer->terminalOpen() || plaintext.size() <= 1) co_return;
            Bytes keys(plaintext.begin() + 1, plaintext.end());
            if (!peer->queueInput(std::move(keys))) co_await dropPeer(peer);
            co_return;
        }
        case kInnerControl: {
            std::string_view body(reinterpret_cast<const char*>(plaintext.data()) + 1,
                                  plaintext.size() - 1);
            auto msg = decodeControlMsg(body);
            if (!msg) co_return;
            if (msg->Type == "list") {
                // Answered on the peer's own task, so the reader goes on with every other phone's
                // frames meanwhile.
                peer->requestList();
            } else if (msg->Type == "attach") {
                peer->target = msg->Target;
                std::uint16_t cols = peer->cols, rows = peer->rows;
                if (cols == 0 || rows == 0) {
                    cols = 80;
                    rows = 24;
                }
                co_await peer->attach(cols, rows);
            } else if (msg->Type == "resize") {
                if (msg->Cols == 0 || msg->Rows == 0) co_return;
                peer->resize(msg->Cols, msg->Rows);
            }
            co_return;
        }
        case kInnerDeviceToken: {
            std::string token(plaintext.begin() + 1, plaintext.end());
            auto store = [token] { return addDeviceToken(token); };
            Status stored = co_await runBlocking(store);
            if (!stored) logLine("relay: storing device token failed: " + stored.message());
            co_return;
        }
        default:
            co_return;
    }
}

}  // namespace ostrel
