#include "relay/cluster/cluster_peers.h"

#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

void RemoteDaemon::forward(const RelayMessage& m) {
    if (!m.binary) return;
    auto bound = splitRelayMessage(m.data);
    if (bound) {
        sender_.sendLink(node_, InboxKind::daemon, room_, LinkKind::data, bound->client,
                         bound->payload);
    }
}

}  // namespace ostrel::relay
