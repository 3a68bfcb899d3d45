// Rooms across relay nodes joined by NATS: a daemon on one node and its phones on others talk as
// if on one relay.
//
// Who holds a room's daemon is a claim in a JetStream key-value bucket (room -> node and process
// instance). A daemon that authenticates claims its room unconditionally, as a second daemon
// replaces the first on one relay; every node watches the whole bucket, so each knows where every
// room's daemon is, and the node whose claim was overtaken closes its daemon ("replaced by a new
// daemon") and that daemon's phones. A claim is released with compare-and-set, so a release never
// removes a newer claim, and after a time without NATS a node claims its rooms again only if
// nobody claimed them meanwhile.
//
// Nodes announce themselves every second; a node silent for kNodeTimeout is taken for dead: its
// claims count for nothing, its phones leave the daemons of this node ("left") and this node's
// phones of its daemons are closed, so that they reconnect. A node that loses NATS does the same
// for every conversation it has across nodes and keeps serving the rooms whose daemon and phones
// are all its own. Its instance names one connection of one run to NATS: it comes back under a
// new one, which the others take as they take a restart, ending their side of the conversations
// it ended, however short the time without NATS was.
//
// Frames between two nodes are numbered per room and direction; a gap (messages dropped by NATS
// for a slow consumer) ends the conversations it touched instead of corrupting them, and a frame
// that repeats a number, or belongs to a stream whose first frame this node never took, is
// dropped. While a direction is busy (a burst of output), its data frames go out together, one
// NATS message per kCoalesceWindow, since every message costs each process on the way a wake-up;
// a frame after a quiet moment, such as a keystroke's echo, goes out at once. A push for a room
// whose daemon authenticated on another node is handed to that node, which holds the room's push
// key and so is the one place that accepts or refuses it: the replay memory is that node's.
// Everything here runs on the relay's one I/O thread.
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
#include "relay/cluster/cluster_peers.h"
#include "relay/cluster/cluster_wire.h"
#include "relay/cluster/nats_link.h"
#include "relay/push/endpoint.h"
#include "relay/rooms/context.h"
#include "relay/rooms/rooms_elsewhere.h"

namespace ostrel::relay {

constexpr std::chrono::seconds kHeartbeatInterval{1};
constexpr std::chrono::seconds kNodeTimeout{4};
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

    ClusterRooms(asio::any_io_executor io, RelayContext& ctx, ClusterOptions options);
    ~ClusterRooms() override;
    // Connects to NATS (in the background when no server answers yet) and starts the heartbeat.
    Status start();

    const std::string& node() const { return me_.node; }

    // A daemon authenticated on this node; its room is claimed for it.
    void daemonAuthenticated(const std::string& room, const Conn& daemon) override;
    // A daemon of this node has gone; its claim is released if it still holds it.
    void daemonGone(const std::string& room, const Conn& daemon) override;
    // The room's daemon when another node holds it and that node is alive; null otherwise.
    Conn remoteDaemon(const std::string& room) override;
    // A phone of this node has left a room whose daemon is on another node.
    void phoneLeft(const std::string& room, std::uint32_t client) override;

    // The node a push for `room` goes to, when not this one.
    std::optional<std::string> pushNode(const std::string& room) const;
    boost::asio::awaitable<PushAnswer> forwardPush(const std::string& node, const std::string& room,
                                                   const std::string& body);

    void sendLink(const std::string& node, InboxKind toward, const std::string& room, LinkKind kind,
                  std::uint32_t client, std::string_view payload) override;

  private:
    struct Owner {
        NodeInstance who;
        std::uint64_t revision = 0;
        bool held = false;  // false once released
    };
    struct LocalClaim {
        std::weak_ptr<RelayConn> daemon;
        std::uint64_t revision = 0;  // 0 until the claim has been written
        bool gone = false;           // the daemon left; the claim is to be released
        std::uint64_t serial = 0;    // tells this claim's answers from an earlier claim's
        bool writing = false;        // a write or a release is on its way
        bool failed = false;         // its last write failed: tried again soon
    };
    enum class ClaimWrite {
        claim,    // unconditionally: a daemon has just authenticated
        reclaim,  // unless another claim overtook this one
        release,  // if it is still this one
    };
    struct NodeSeen {
        std::string instance;  // empty while the node is known only by its frames
        std::chrono::steady_clock::time_point at;
    };
    struct Stream {
        std::uint32_t id = 0;
        std::uint32_t seq = 0;
        // Outgoing streams only: the data frames held to go out together (coalesce()).
        bool coalescing = false;  // listed in busy_
        std::chrono::steady_clock::time_point windowStart;
        unsigned framesInWindow = 0;
        std::uint32_t batchClient = 0;
        std::size_t batched = 0;
        std::string batch;  // the batch frame's payload so far
    };
    using StreamKey = std::tuple<std::string, std::string, InboxKind>;  // room, node, toward
    struct LinkedPhone {
        std::shared_ptr<RemotePhone> conn;
        std::uint32_t number = 0;  // its number in the room on this node
    };
    using PhoneKey = std::tuple<std::string, std::string, std::uint32_t>;  // room, node, number
    using LinkedPhones = std::map<PhoneKey, LinkedPhone>;

    Status openLink();
    void onState(bool connected);
    void onMessage(const std::string& subject, const std::string& reply, std::string data);
    void onClaim(const ClaimEntry& e);
    void onSlowConsumer();
    void onHeartbeat(const std::string& data);
    boost::asio::awaitable<void> heartbeats();

    void fromPhone(const std::string& room, const LinkFrame& f);
    void fromDaemon(const std::string& room, const LinkFrame& f);
    void servePush(std::string room, std::string reply, std::string body);
    // Whether the frame follows the one before it in its stream; on a gap, the conversations of
    // that node in the room end.
    bool inOrder(const std::string& room, InboxKind kind, const LinkFrame& f);
    // Ends the outgoing streams `match` picks, after what they hold has gone out: the next frame
    // to that node starts a new stream. A receiver forgets a stream when it has nobody left in
    // the room, loses NATS or restarts, and takes only the first frame of a stream it does not
    // know; so a sender starts anew wherever that may have happened, which costs nothing where
    // it has not.
    void forgetOutgoing(const std::function<bool(const StreamKey&)>& match);

    bool alive(const NodeInstance& who) const;
    // Whether a claim's holder is this run of this node, on any of its connections.
    bool ours(const NodeInstance& who) const;
    void writeClaim(const std::string& room, ClaimWrite how);
    void replacedElsewhere(const std::string& room);
    // Ends this node's conversations with `node` (every node when empty) in `room` (every room
    // when empty): its phones leave this node's daemons, this node's phones of its daemons close.
    void endConversations(const std::string& node, const std::string& room, const std::string& why);
    // Takes a phone of another node out of its room; its daemon hears that it left.
    LinkedPhones::iterator dropLinkedPhone(LinkedPhones::iterator it, const std::string& why);
    void closeLocalPhones(const std::string& room);
    // Tells the node feeding `full` to pause until `full` has room again; `full` is cut off when
    // `deadline` passes first.
    void pauseSender(const std::string& room, const std::string& node, std::uint32_t client,
                     InboxKind toward, const Conn& full,
                     std::chrono::steady_clock::time_point deadline);
    void sweep();
    // Holds a data frame to go out with the next ones when its stream is busy; false when it is
    // to go out now.
    bool coalesce(std::map<StreamKey, Stream>::iterator stream, std::uint32_t client,
                  std::string_view payload);
    void flushBatch(const StreamKey& key, Stream& s);
    void armCoalesceTimer();
    void onCoalesceTimer();
    void publishFrame(const StreamKey& key, Stream& s, LinkKind kind, std::uint32_t client,
                      std::string_view payload);

    asio::any_io_executor io_;
    RelayContext& ctx_;
    ClusterOptions options_;
    // This run of the node, and its instance on its current connection to NATS: run_ + "." +
    // the connection's number.
    std::string run_;
    unsigned connections_ = 0;
    NodeInstance me_;
    std::unique_ptr<NatsLink> link_;
    bool connected_ = false;
    std::chrono::steady_clock::time_point connectedAt_;
    std::uint64_t claimSerial_ = 0;
    std::map<std::string, Owner> owners_;
    std::map<std::string, std::string> pushNodes_;  // room -> node of its latest claim
    std::map<std::string, LocalClaim> claims_;
    std::map<std::string, NodeSeen> nodes_;
    std::map<StreamKey, Stream> out_, in_;
    // The outgoing streams whose data frames are being held, so that the coalescing timer looks
    // at them only and not at every stream there is.
    std::vector<std::map<StreamKey, Stream>::iterator> busy_;
    LinkedPhones linkedPhones_;
    std::map<std::string, std::shared_ptr<RemoteDaemon>> remoteDaemons_;
    std::set<PhoneKey> pausing_;  // senders told to pause, waiting for room
    asio::steady_timer beat_;
    asio::steady_timer coalesceTimer_;
    bool coalesceArmed_ = false;
    bool stopped_ = false;
};

}  // namespace ostrel::relay
