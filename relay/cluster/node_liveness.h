// Which relay nodes are alive, as this node hears them on the bus.
//
// Nodes announce themselves every kHeartbeatInterval with their name and instance; a node silent
// for kNodeTimeout is taken for dead, and the conversations with it end. An instance names one
// connection of one run of a node to the bus ("<run>.<connection>"): a node comes back under a
// new one each time it connects, which the others take as they take a restart, ending their side
// of the conversations it ended, however short the time without the bus was. A claim counts only
// while its instance is alive. Everything here runs on the relay's one I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "relay/cluster/cluster_wire.h"

namespace ostrel::relay {

constexpr std::chrono::seconds kHeartbeatInterval{1};
constexpr std::chrono::seconds kNodeTimeout{4};

class NodeLiveness {
  public:
    using Clock = std::chrono::steady_clock;
    // Ends this node's conversations with `node`, for the reason `why`.
    using EndConversations = std::function<void(const std::string& node, const std::string& why)>;

    // `run` names this run of the node; `now` reads the time.
    NodeLiveness(std::string node, std::string run, EndConversations end,
                 std::function<Clock::time_point()> now = Clock::now);

    // This node, under its instance on its current connection.
    const NodeInstance& me() const { return me_; }
    const std::string& run() const { return run_; }
    bool connected() const { return connected_; }

    // Connected to the bus: a new instance, heard by the others in the next heartbeat.
    void connectedAgain();
    // The connection is lost: every node is forgotten. False when it was not connected.
    bool lost();

    // A heartbeat from any node, this one's own included.
    void onHeartbeat(const std::string& data);
    // A frame from `node`: a sign of life too, and makes a node that has not sent a heartbeat
    // yet known, so that its silence is noticed should it die before its first one.
    void heardFrom(const std::string& node);
    // Forgets the nodes silent for kNodeTimeout, ending the conversations with them.
    void forgetSilent();

    // Whether a claim's holder is alive: this node's current instance, or another node's
    // instance as last heard.
    bool alive(const NodeInstance& who) const;
    // Whether a claim's holder is this run of this node, on any of its connections.
    bool ours(const NodeInstance& who) const;

  private:
    struct NodeSeen {
        std::string instance;  // empty while the node is known only by its frames
        Clock::time_point at;
    };

    std::string run_;
    unsigned connections_ = 0;
    NodeInstance me_;
    EndConversations end_;
    std::function<Clock::time_point()> now_;
    bool connected_ = false;
    Clock::time_point connectedAt_;
    std::map<std::string, NodeSeen> nodes_;
};

// An instance is "<run>.<connection>": the run it belongs to.
std::string runOf(const std::string& instance);

}  // namespace ostrel::relay
