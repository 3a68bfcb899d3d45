// What a relay node needs of the bus that joins it to the other nodes: messages on subjects,
// requests with replies, the rooms' claims in a key-value bucket with compare-and-set, and word
// of the connection coming and going. NatsLink is the real one (nats_link.h); the cluster's parts
// are tested over an in-memory stand-in. Handlers are called on the relay's one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel::relay {

// One entry of the claims bucket as the watcher saw it; `value` is empty for a deleted key.
struct ClaimEntry {
    std::string room;
    std::string value;
    std::uint64_t revision = 0;
};

struct LinkHandlers {
    std::function<void(bool connected)> state;
    std::function<void()> slowConsumer;
    std::function<void(std::string subject, std::string reply, std::string data)> message;
    // Every claim there is, then each change (a released claim has an empty value), also those
    // made while this node was away from the bus.
    std::function<void(ClaimEntry)> claim;
    // The servers refused this connection and the link gave up on it; one of them would take a
    // new one now: the link is to be replaced by a new one.
    std::function<void()> reopen;
};

// The rooms' claims: who holds each room's daemon, written with compare-and-set.
class ClaimBucket {
  public:
    virtual ~ClaimBucket() = default;
    // Makes `value` the room's claim, whatever it was; `done` gets the new revision.
    virtual void claim(std::string room, std::string value,
                       std::function<void(Result<std::uint64_t>)> done) = 0;
    // Claims the room again after a time without the bus, or to keep the claim from expiring,
    // unless another claim newer than `held` took it meanwhile ("replaced"); a claim whose value
    // begins with `ours` is this process's own, made on an earlier connection, and never counts
    // as taking the room. Compare-and-set on the revision read, so a claim made between the read
    // and the write is never overwritten.
    virtual void reclaim(std::string room, std::string value, std::string ours, std::uint64_t held,
                         std::function<void(Result<std::uint64_t>)> done) = 0;
    // Releases the room's claim if it is still the one of revision `held`; `done` hears whether
    // the bucket answered (false: not connected, to be tried again).
    virtual void release(std::string room, std::uint64_t held, std::function<void(bool)> done) = 0;
};

class ClusterLink : public ClaimBucket {
  public:
    // Publishes when connected; dropped when not (the caller treats a lost connection as the end
    // of every conversation across nodes, so nothing sent while down is wanted later).
    virtual void publish(const std::string& subject, const std::string& data) = 0;
    // While connected, opens the claims bucket and watches it again if that failed or the
    // watcher ended since the connection was made; does nothing when all is in place.
    virtual void keepWatching() = 0;
    // A request; `done` gets the reply's data, or an error after `timeout`.
    virtual void request(std::string subject, std::string data, std::chrono::milliseconds timeout,
                         std::function<void(Result<std::string>)> done) = 0;
};

// Opens a link that subscribes to `subjects` for the handlers' `message`.
using ClusterLinkFactory = std::function<Result<std::unique_ptr<ClusterLink>>(
    std::vector<std::string> subjects, LinkHandlers handlers)>;

}  // namespace ostrel::relay
