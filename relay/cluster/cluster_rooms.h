// Rooms across relay nodes joined by NATS: a daemon on one node and its phones on others talk as
// if on one relay.
//
// ClusterRooms routes between the bus and this node's rooms: a frame from another node reaches
// the daemon of this node that its phone talks to (fromPhone), or the phone of this node its
// daemon talks to (fromDaemon); this node's peers talk to the other side through stand-ins
// (cluster_peers.h). It holds three parts of its own, each told what it needs and no more:
//   NodeLiveness  heartbeats and which nodes are alive, under which instance (node_liveness.h);
//   RoomClaims    which node holds each room's daemon, and where its pushes go (room_claims.h);
//   LinkStreams   the numbered streams of frames between nodes, their order and their batches
//                 (link_streams.h);
// and reaches the bus through a ClusterLink (cluster_link.h), NATS in the relay.
//
// Whatever ends the conversations with a node ends them here: a node silent for kNodeTimeout or
// back under a new instance, frames lost in a room, a claim that moved. Its phones leave the
// daemons of this node ("left") and this node's phones of its daemons are closed, so that they
// reconnect. A node that loses NATS does the same for every conversation it has across nodes and
// keeps serving the rooms whose daemon and phones are all its own. A push for a room whose daemon
// authenticated on another node is handed to that node, which holds the room's push key and so is
// the one place that accepts or refuses it: the replay memory is that node's. Everything here runs
// on the relay's one I/O thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/platform/base/result.h"
#include "relay/cluster/cluster_link.h"
#include "relay/cluster/cluster_peers.h"
#include "relay/cluster/cluster_wire.h"
#include "relay/cluster/link_streams.h"
#include "relay/cluster/nats_link.h"
#include "relay/cluster/node_liveness.h"
#include "relay/cluster/room_claims.h"
#include "relay/push/endpoint.h"
#include "relay/rooms/context.h"
#include "relay/rooms/rooms_elsewhere.h"

namespace ostrel::relay {

// How long a push handed to another node may take before it is answered 503.
constexpr std::chrono::seconds kPushForwardTimeout{15};

struct ClusterOptions {
    std::vector<std::string> servers;  // NATS URLs
    std::string node;                  // this node's name, unique in the cluster
    int replicas = 1;                  // of the claims bucket, when this node creates it
    NatsSecurity security;
};

class ClusterRooms final : public LinkSender, public RoomsElsewhere {
  public:
    using Conn = std::shared_ptr<RelayConn>;
    using Clock = std::chrono::steady_clock;
    // Answers a push for one of this node's rooms (room, request body).
    using PushHandler =
        std::function<boost::asio::awaitable<PushAnswer>(const std::string&, const std::string&)>;

    // `makeLink` opens the link to the other nodes: a NATS link to `options.servers` when empty.
    // `now` reads the time.
    ClusterRooms(asio::any_io_executor io, RelayContext& ctx, ClusterOptions options,
                 ClusterLinkFactory makeLink = {},
                 std::function<Clock::time_point()> now = Clock::now);
    ~ClusterRooms() override;
    // Connects to NATS (in the background when no server answers yet) and starts the heartbeat.
    Status start();

    const std::string& node() const { return nodes_.me().node; }

    // A daemon authenticated on this node; its room is claimed for it.
    void daemonAuthenticated(const std::string& room, const Conn& daemon) override;
    // A daemon of this node has gone; its claim is released if it still holds it.
    void daemonGone(const std::string& room, const Conn& daemon) override;
    // The room's daemon when another node holds it and that node is alive; null otherwise.
    Conn remoteDaemon(const std::string& room) override;
    // A phone of this node has left a room whose daemon is on another node.
    void phoneLeft(const std::string& room, std::uint32_t client) override;

    // What answers the pushes that other nodes hand to this one, which holds their rooms' push
    // keys; without it they are answered as if this node could not be reached.
    void answerPushesWith(PushHandler handler) { pushHandler_ = std::move(handler); }
    // The node a push for `room` goes to, when not this one.
    std::optional<std::string> pushNode(const std::string& room) const;
    boost::asio::awaitable<PushAnswer> forwardPush(const std::string& node, const std::string& room,
                                                   const std::string& body);

    void sendLink(const std::string& node, InboxKind toward, const std::string& room, LinkKind kind,
                  std::uint32_t client, std::string_view payload) override;

  private:
    using StreamKey = LinkStreams::StreamKey;
    struct LinkedPhone {
        std::shared_ptr<RemotePhone> conn;
        std::uint32_t number = 0;  // its number in the room on this node
    };
    using PhoneKey = std::tuple<std::string, std::string, std::uint32_t>;  // room, node, number
    using LinkedPhones = std::map<PhoneKey, LinkedPhone>;

    Status openLink();
    void onState(bool connected);
    void onMessage(const std::string& subject, const std::string& reply, std::string data);
    void onSlowConsumer();
    boost::asio::awaitable<void> heartbeats();

    void fromPhone(const std::string& room, const LinkFrame& f);
    void fromDaemon(const std::string& room, const LinkFrame& f);
    void servePush(std::string room, std::string reply, std::string body);

    // Ends this node's conversations with `node` (every node when empty) in `room` (every room
    // when empty): its phones leave this node's daemons, this node's phones of its daemons close.
    void endConversations(const std::string& node, const std::string& room, const std::string& why);
    // The room's daemon on another node has left or was replaced: this node's phones that talked
    // to it close.
    void remoteDaemonLeft(const std::string& room);
    // Takes a phone of another node out of its room; its daemon hears that it left.
    LinkedPhones::iterator dropLinkedPhone(LinkedPhones::iterator it, const std::string& why);
    void closeLocalPhones(const std::string& room);
    // Tells the node feeding `full` to pause until `full` has room again; `full` is cut off when
    // `deadline` passes first.
    void pauseSender(const std::string& room, const std::string& node, std::uint32_t client,
                     InboxKind toward, const Conn& full, Clock::time_point deadline);
    void sweep();

    asio::any_io_executor io_;
    RelayContext& ctx_;
    ClusterOptions options_;
    ClusterLinkFactory makeLink_;
    std::function<Clock::time_point()> now_;
    std::unique_ptr<ClusterLink> link_;
    NodeLiveness nodes_;
    RoomClaims claims_;
    LinkStreams streams_;
    LinkedPhones linkedPhones_;
    std::map<std::string, std::shared_ptr<RemoteDaemon>> remoteDaemons_;
    std::set<PhoneKey> pausing_;  // senders told to pause, waiting for room
    asio::steady_timer beat_;
    PushHandler pushHandler_;
    bool stopped_ = false;
};

}  // namespace ostrel::relay
