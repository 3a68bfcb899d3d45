// The rooms of the relay: per room at most one authenticated daemon, the phones by their
// numbers, and the push key of the room's latest authenticated daemon. A push key outlives its
// daemon's connection for a while (a daemon's push may arrive while it reconnects), then is
// forgotten, so that the keys of rooms gone for good do not pile up.
//
// The registry only records; closing connections is the callers' business, so each change
// returns the connections that it displaced. All of it runs on the relay's one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "relay/rooms/conn.h"

namespace ostrel::relay {

// How long a room's push key is kept after its daemon left.
constexpr std::chrono::minutes kPushKeyKeep{10};

class RoomRegistry {
  public:
    using Conn = std::shared_ptr<RelayConn>;
    using Clock = std::chrono::steady_clock;

    // `keepPushKey`: how long a push key outlives its daemon; `now` reads the time.
    explicit RoomRegistry(Clock::duration keepPushKey = kPushKeyKeep,
                          std::function<Clock::time_point()> now = Clock::now);

    struct Displaced {
        Conn daemon;               // the room's earlier daemon, if any
        std::vector<Conn> phones;  // the phones that were in the room while it had that daemon
    };

    // Makes `conn` the room's daemon and `pushKey` the room's push key. An earlier daemon and
    // the phones that were talking to it leave the room and are returned for closing.
    Displaced setDaemon(const std::string& room, Conn conn, SecretBytes pushKey);
    // The room's daemon goes: its phones leave the room and are returned. Nothing when `conn` is
    // no longer the room's daemon (it was replaced).
    std::optional<std::vector<Conn>> removeDaemon(const std::string& room, const Conn& conn);

    // Adds a phone and returns its number (the client number on the wire), unique in the room
    // while it is connected.
    std::uint32_t addPhone(const std::string& room, Conn conn);
    // Removes the phone `conn` numbered `phone`; false when it had already left the room (its
    // daemon went). A phone that left with its daemon may end later than a new phone joins the
    // room afresh and is given the same number: that one is not `conn`, and stays.
    bool removePhone(const std::string& room, std::uint32_t phone, const Conn& conn);

    Conn daemon(const std::string& room) const;
    // The room's phones, without taking them out of the room.
    std::vector<Conn> phones(const std::string& room) const;
    bool has(const std::string& room) const { return rooms_.count(room) != 0; }
    Conn phone(const std::string& room, std::uint32_t phone) const;
    // The push key of the room's latest authenticated daemon, while it is connected and for
    // `keepPushKey` after it left.
    std::optional<SecretBytes> pushKey(const std::string& room) const;
    // Push keys remembered now, those of daemons gone less than `keepPushKey` ago included.
    std::size_t pushKeyCount() const { return pushKeys_.size(); }

    std::size_t roomCount() const { return rooms_.size(); }
    // Rooms with a daemon, and phones in all rooms: counted on each call.
    std::size_t daemonCount() const;
    std::size_t phoneCount() const;

  private:
    struct Room {
        Conn daemon;
        std::map<std::uint32_t, Conn> phones;
        std::uint32_t nextPhone = 1;
    };
    struct PushKey {
        SecretBytes key;
        std::optional<Clock::time_point> daemonLeft;  // nothing while its daemon is connected
    };
    void dropIfEmpty(const std::string& room);
    bool expired(const PushKey& k, Clock::time_point now) const;
    // Forgets the keys whose time is up; at most once per `keepPushKey`.
    void sweepPushKeys();

    Clock::duration keepPushKey_;
    std::function<Clock::time_point()> now_;
    Clock::time_point nextSweep_;
    std::map<std::string, Room> rooms_;
    std::map<std::string, PushKey> pushKeys_;
};

}  // namespace ostrel::relay
