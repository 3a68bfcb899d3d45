// The two stand-ins that make a peer on another relay node look like a local connection, so the
// daemon's and the phones' forwarding code is the same for both:
//   RemotePhone  on the daemon's node, a phone held by another node; it sits in the room's
//                registry under a client number of this node like any phone;
//   RemoteDaemon on a phone's node, the room's daemon held by another node.
// Writing to one sends a frame to the node that holds the real peer. Neither is ever read: what
// the real peer sends arrives from NATS, routed by ClusterRooms (cluster_rooms.h). Both are paused
// while the other node says that its side is full, which makes senders wait in waitForRoom as
// they do for a local peer whose queue is full.
// Everything here runs on the relay's one I/O thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/cluster/cluster_wire.h"
#include "relay/rooms/conn.h"

namespace ostrel::relay {

// Sends one frame about `room` to `node`, toward its daemon or toward one of its phones.
class LinkSender {
  public:
    virtual ~LinkSender() = default;
    virtual void sendLink(const std::string& node, InboxKind toward, const std::string& room,
                          LinkKind kind, std::uint32_t client, std::string_view payload) = 0;
};

// Common to both stand-ins: the node, the room, the pause flag and a read that never yields.
class LinkedPeer : public RelayConn {
  public:
    LinkedPeer(asio::any_io_executor executor, LinkSender& sender, std::string node,
               std::string room)
        : RelayConn(std::move(executor), "node " + node),
          sender_(sender),
          node_(std::move(node)),
          room_(std::move(room)) {}

    const std::string& node() const { return node_; }
    bool congested() const override { return paused_ || RelayConn::congested(); }
    void setPaused(bool paused) {
        paused_ = paused;
        if (!paused) wakeWaiters();
    }
    asio::awaitable<std::optional<RelayMessage>> read() override { co_return std::nullopt; }
    // A message for the peer goes to its node at once: publishing to NATS never blocks, so a
    // queue and a writer turn in between would only add to every keystroke's way.
    void send(RelayMessage m) override {
        if (!closed()) forward(m);
    }

  protected:
    virtual void forward(const RelayMessage& m) = 0;
    asio::awaitable<bool> writeMessage(const RelayMessage& m) override {
        forward(m);
        co_return true;
    }

    LinkSender& sender_;
    std::string node_;
    std::string room_;
    bool paused_ = false;
};

class RemotePhone final : public LinkedPeer {
  public:
    RemotePhone(asio::any_io_executor executor, LinkSender& sender, std::string node,
                std::string room, std::uint32_t theirNumber)
        : LinkedPeer(std::move(executor), sender, std::move(node), std::move(room)),
          theirNumber_(theirNumber) {}

    std::uint32_t theirNumber() const { return theirNumber_; }
    // Ends the stand-in without telling the phone's node, which already knows the phone is gone.
    void forget() {
        told_ = true;
        abort();
    }

  protected:
    void forward(const RelayMessage& m) override {
        if (m.binary)
            sender_.sendLink(node_, InboxKind::phone, room_, LinkKind::data, theirNumber_, m.data);
    }
    asio::awaitable<void> writeClose(const websocket::close_reason& reason) override {
        tell(std::string(reason.reason.data(), reason.reason.size()));
        co_return;
    }
    void shutdownTransport() override { tell("closed"); }

  private:
    // Asks the phone's node to close the phone, once.
    void tell(const std::string& reason) {
        if (told_) return;
        told_ = true;
        sender_.sendLink(node_, InboxKind::phone, room_, LinkKind::close, theirNumber_, reason);
    }

    std::uint32_t theirNumber_;
    bool told_ = false;
};

class RemoteDaemon final : public LinkedPeer {
  public:
    using LinkedPeer::LinkedPeer;

  protected:
    // The message carries this node's number of the phone in front (relayMessage), as for a
    // local daemon; the frame carries it in its header instead.
    void forward(const RelayMessage& m) override;
    asio::awaitable<void> writeClose(const websocket::close_reason&) override { co_return; }
    void shutdownTransport() override {}
};

}  // namespace ostrel::relay
