#include "daemon/protocol/wire.h"

namespace ostrel {

std::string relayMessage(std::uint32_t client, std::string_view payload) {
    std::string message;
    message.reserve(kClientNumberSize + payload.size());
    putBigEndian(message, client, kClientNumberSize);
    message.append(payload);
    return message;
}

std::optional<RelayMessageParts> splitRelayMessage(std::string_view message) {
    if (message.size() < kClientPayloadOffset) return std::nullopt;
    RelayMessageParts parts;
    parts.client = static_cast<std::uint32_t>(
        getBigEndian(reinterpret_cast<const std::uint8_t*>(message.data()) + kClientNumberOffset,
                     kClientNumberSize));
    parts.payload = message.substr(kClientPayloadOffset);
    return parts;
}

std::string pushSignedText(std::string_view room, std::int64_t ts, std::string_view title,
                           std::string_view body) {
    std::string text(room);
    text += '\n';
    text += std::to_string(ts);
    text += '\n';
    text += title;
    text += '\n';
    text += body;
    return text;
}

}  // namespace ostrel
