#include "relay/rooms/room_wire.h"

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"

namespace ostrel::relay {

bool validRoomName(std::string_view room) {
    if (room.size() != kRoomNameSize) return false;
    for (char c : room) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string leftMessage(std::uint32_t client) {
    Json j = Json::object();
    j["type"] = "left";
    j["client"] = client;
    return jsonDump(j);
}

bool isPresenceQuery(std::string_view text) {
    auto j = jsonParse(text);
    if (!j || !j->is_object()) return false;
    std::string type;
    return jsonReadString(*j, "type", type) && type == kPresenceType;
}

std::string presenceMessage(bool daemonPresent) {
    Json j = Json::object();
    j["type"] = kPresenceType;
    j["daemon"] = daemonPresent;
    return jsonDump(j);
}

bool isVapidQuery(std::string_view text) {
    auto j = jsonParse(text);
    if (!j || !j->is_object()) return false;
    std::string type;
    return jsonReadString(*j, "type", type) && type == kVapidType;
}

std::string vapidMessage(const std::string& key) {
    Json j = Json::object();
    j["type"] = kVapidType;
    j["key"] = key;
    return jsonDump(j);
}

std::string challengeMessage(const Bytes& ephPub, const Bytes& nonce) {
    Json j = Json::object();
    j["type"] = "challenge";
    j["eph"] = base64url(ephPub);
    j["nonce"] = base64url(nonce);
    return jsonDump(j);
}

std::optional<AuthAnswer> decodeAuthAnswer(std::string_view text) {
    auto j = jsonParse(text);
    if (!j || !j->is_object()) return std::nullopt;
    AuthAnswer a;
    if (!jsonReadString(*j, "mac", a.Mac) || !jsonReadString(*j, "pub", a.Pub) ||
        !jsonReadString(*j, "type", a.Type)) {
        return std::nullopt;
    }
    if (a.Type != "auth") return std::nullopt;
    return a;
}

}  // namespace ostrel::relay
