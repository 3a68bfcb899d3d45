#include "relay/cluster/node_liveness.h"

#include "daemon/platform/base/log.h"

namespace ostrel::relay {

std::string runOf(const std::string& instance) {
    return instance.substr(0, instance.rfind('.'));
}

NodeLiveness::NodeLiveness(std::string node, std::string run, EndConversations end,
                           std::function<Clock::time_point()> now)
    : run_(std::move(run)),
      me_{std::move(node), run_ + ".0"},
      end_(std::move(end)),
      now_(std::move(now)) {}

void NodeLiveness::connectedAgain() {
    connected_ = true;
    connectedAt_ = now_();
    // A new instance for each connection: the conversations this node ended when it lost the bus
    // end on the other nodes too, as soon as they hear its heartbeat, even if it was gone for
    // less than kNodeTimeout and they never noticed.
    me_.instance = run_ + "." + std::to_string(++connections_);
}

bool NodeLiveness::lost() {
    if (!connected_) return false;
    connected_ = false;
    nodes_.clear();
    return true;
}

void NodeLiveness::onHeartbeat(const std::string& data) {
    auto who = decodeNodeInstance(data);
    if (!who || who->node == me_.node) return;
    auto [it, fresh] = nodes_.try_emplace(who->node);
    if (!fresh && it->second.instance.empty()) {
        fresh = true;  // known so far only by its frames
    } else if (!fresh && it->second.instance != who->instance) {
        // Restarted, or connected again after losing the bus: either way it has ended its side
        // of the conversations of its earlier instance.
        end_(who->node, runOf(it->second.instance) == runOf(who->instance) ? "node reconnected"
                                                                           : "node restarted");
        fresh = true;
    }
    if (fresh) logLine("nats: node " + who->node + " is up");
    it->second = NodeSeen{who->instance, now_()};
}

void NodeLiveness::heardFrom(const std::string& node) {
    auto [seen, fresh] = nodes_.try_emplace(node);
    if (fresh) seen->second.instance.clear();
    seen->second.at = now_();
}

void NodeLiveness::forgetSilent() {
    const auto now = now_();
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (now - it->second.at < kNodeTimeout) {
            ++it;
            continue;
        }
        std::string node = it->first;
        it = nodes_.erase(it);
        logLine("nats: node " + node + " silent for " + std::to_string(kNodeTimeout.count()) +
                " s; conversations with it end");
        end_(node, "node " + node + " silent");
    }
}

bool NodeLiveness::alive(const NodeInstance& who) const {
    if (who.node == me_.node) return who.instance == me_.instance;
    auto it = nodes_.find(who.node);
    if (it != nodes_.end()) {
        return it->second.instance.empty() || it->second.instance == who.instance;
    }
    // Not heard from yet since this node connected: given the benefit of the doubt until a
    // heartbeat was due.
    return connected_ && now_() - connectedAt_ < kNodeTimeout;
}

bool NodeLiveness::ours(const NodeInstance& who) const {
    return who.node == me_.node && runOf(who.instance) == run_;
}

}  // namespace ostrel::relay
