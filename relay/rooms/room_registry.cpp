#include "relay/rooms/room_registry.h"

namespace ostrel::relay {

namespace {

std::vector<RoomRegistry::Conn> takePhones(std::map<std::uint32_t, RoomRegistry::Conn>& phones) {
    std::vector<RoomRegistry::Conn> out;
    out.reserve(phones.size());
    for (auto& [n, c] : phones)
        out.push_back(std::move(c));
    phones.clear();
    return out;
}

}  // namespace

RoomRegistry::RoomRegistry(Clock::duration keepPushKey, std::function<Clock::time_point()> now)
    : keepPushKey_(keepPushKey), now_(std::move(now)), nextSweep_(now_() + keepPushKey) {}

RoomRegistry::Displaced RoomRegistry::setDaemon(const std::string& room, Conn conn,
                                                SecretBytes pushKey) {
    Room& r = rooms_[room];
    Displaced out;
    if (r.daemon) {
        out.daemon = std::move(r.daemon);
        out.phones = takePhones(r.phones);
    }
    r.daemon = std::move(conn);
    pushKeys_[room] = PushKey{std::move(pushKey), std::nullopt};
    sweepPushKeys();
    return out;
}

std::optional<std::vector<RoomRegistry::Conn>> RoomRegistry::removeDaemon(const std::string& room,
                                                                          const Conn& conn) {
    auto it = rooms_.find(room);
    if (it == rooms_.end() || it->second.daemon != conn) return std::nullopt;
    it->second.daemon.reset();
    auto phones = takePhones(it->second.phones);
    dropIfEmpty(room);
    if (auto k = pushKeys_.find(room); k != pushKeys_.end()) k->second.daemonLeft = now_();
    sweepPushKeys();
    return phones;
}

std::uint32_t RoomRegistry::addPhone(const std::string& room, Conn conn) {
    Room& r = rooms_[room];
    // Numbers count up and wrap around; one still in use is skipped, as is 0.
    while (r.nextPhone == 0 || r.phones.count(r.nextPhone) != 0)
        ++r.nextPhone;
    std::uint32_t n = r.nextPhone++;
    r.phones.emplace(n, std::move(conn));
    return n;
}

bool RoomRegistry::removePhone(const std::string& room, std::uint32_t phone, const Conn& conn) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return false;
    auto c = it->second.phones.find(phone);
    if (c == it->second.phones.end() || c->second != conn) return false;
    it->second.phones.erase(c);
    dropIfEmpty(room);
    return true;
}

RoomRegistry::Conn RoomRegistry::daemon(const std::string& room) const {
    auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : it->second.daemon;
}

std::vector<RoomRegistry::Conn> RoomRegistry::phones(const std::string& room) const {
    std::vector<Conn> out;
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return out;
    for (const auto& [n, c] : it->second.phones)
        out.push_back(c);
    return out;
}

RoomRegistry::Conn RoomRegistry::phone(const std::string& room, std::uint32_t phone) const {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return nullptr;
    auto c = it->second.phones.find(phone);
    return c == it->second.phones.end() ? nullptr : c->second;
}

std::optional<SecretBytes> RoomRegistry::pushKey(const std::string& room) const {
    auto it = pushKeys_.find(room);
    if (it == pushKeys_.end() || expired(it->second, now_())) return std::nullopt;
    return it->second.key;
}

bool RoomRegistry::expired(const PushKey& k, Clock::time_point now) const {
    return k.daemonLeft && now - *k.daemonLeft >= keepPushKey_;
}

void RoomRegistry::sweepPushKeys() {
    const auto now = now_();
    if (now < nextSweep_) return;
    std::erase_if(pushKeys_, [&](const auto& kv) { return expired(kv.second, now); });
    nextSweep_ = now + keepPushKey_;
}

std::size_t RoomRegistry::daemonCount() const {
    std::size_t n = 0;
    for (const auto& [name, r] : rooms_)
        n += r.daemon ? 1 : 0;
    return n;
}

std::size_t RoomRegistry::phoneCount() const {
    std::size_t n = 0;
    for (const auto& [name, r] : rooms_)
        n += r.phones.size();
    return n;
}

void RoomRegistry::dropIfEmpty(const std::string& room) {
    auto it = rooms_.find(room);
    if (it != rooms_.end() && !it->second.daemon && it->second.phones.empty()) rooms_.erase(it);
}

}  // namespace ostrel::relay
