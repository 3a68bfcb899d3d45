#include "relay/cluster/cluster_wire.h"

#include <charconv>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/encoding.h"

namespace ostrel::relay {

namespace {

constexpr std::string_view kNodePrefix = "ostrel.node.";

std::string nodeSubject(std::string_view node, std::string_view kind, std::string_view room) {
    std::string s(kNodePrefix);
    s += nodeToken(node);
    s += '.';
    s += kind;
    s += '.';
    s += room;
    return s;
}

void putWord(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t getWord(std::string_view m, std::size_t offset) {
    return static_cast<std::uint32_t>(
        getBigEndian(reinterpret_cast<const std::uint8_t*>(m.data()) + offset, 4));
}

}  // namespace

std::string nodeToken(std::string_view node) {
    return base64url(node);
}

std::string nodeInboxSubject(std::string_view node) {
    return std::string(kNodePrefix) + nodeToken(node) + ".>";
}

std::string toDaemonSubject(std::string_view node, std::string_view room) {
    return nodeSubject(node, "daemon", room);
}

std::string toPhoneSubject(std::string_view node, std::string_view room) {
    return nodeSubject(node, "phone", room);
}

std::string pushSubject(std::string_view node, std::string_view room) {
    return nodeSubject(node, "push", room);
}

std::optional<InboxSubject> parseInboxSubject(std::string_view node, std::string_view subject) {
    std::string prefix = std::string(kNodePrefix) + nodeToken(node) + ".";
    if (subject.substr(0, prefix.size()) != prefix) return std::nullopt;
    subject.remove_prefix(prefix.size());
    auto dot = subject.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view kind = subject.substr(0, dot);
    InboxSubject out{InboxKind::daemon, std::string(subject.substr(dot + 1))};
    if (kind == "daemon") {
        out.kind = InboxKind::daemon;
    } else if (kind == "phone") {
        out.kind = InboxKind::phone;
    } else if (kind == "push") {
        out.kind = InboxKind::push;
    } else {
        return std::nullopt;
    }
    return out;
}

std::string encodeLinkFrame(const LinkFrame& f) {
    std::string out;
    out.reserve(kLinkFromOffset + f.from.size() + f.payload.size());
    out.push_back(static_cast<char>(f.kind));
    putWord(out, f.stream);
    putWord(out, f.seq);
    putWord(out, f.client);
    out.push_back(static_cast<char>(f.from.size()));
    out += f.from;
    out += f.payload;
    return out;
}

std::optional<LinkFrame> decodeLinkFrame(std::string_view m) {
    if (m.size() < kLinkFromOffset) return std::nullopt;
    LinkFrame f;
    auto kind = static_cast<std::uint8_t>(m[kLinkKindOffset]);
    if (kind < static_cast<std::uint8_t>(LinkKind::data) ||
        kind > static_cast<std::uint8_t>(LinkKind::batch)) {
        return std::nullopt;
    }
    f.kind = static_cast<LinkKind>(kind);
    f.stream = getWord(m, kLinkStreamOffset);
    f.seq = getWord(m, kLinkSeqOffset);
    f.client = getWord(m, kLinkClientOffset);
    std::size_t fromLen = static_cast<std::uint8_t>(m[kLinkFromLenOffset]);
    if (m.size() < kLinkFromOffset + fromLen) return std::nullopt;
    f.from = std::string(m.substr(kLinkFromOffset, fromLen));
    f.payload = m.substr(kLinkFromOffset + fromLen);
    if (f.kind == LinkKind::batch) {
        auto messages = splitBatch(f.payload);
        if (!messages) return std::nullopt;
        f.batch = std::move(*messages);
    }
    return f;
}

void appendToBatch(std::string& payload, std::string_view message) {
    putWord(payload, static_cast<std::uint32_t>(message.size()));
    payload += message;
}

std::optional<std::vector<std::string_view>> splitBatch(std::string_view payload) {
    std::vector<std::string_view> messages;
    while (!payload.empty()) {
        if (payload.size() < kBatchLengthSize) return std::nullopt;
        const std::size_t length = getWord(payload, 0);
        payload.remove_prefix(kBatchLengthSize);
        if (payload.size() < length) return std::nullopt;
        messages.push_back(payload.substr(0, length));
        payload.remove_prefix(length);
    }
    return messages;
}

FrameOrder frameOrder(const StreamPosition& known, std::uint32_t stream, std::uint32_t seq) {
    if (known.stream == 0 || stream != known.stream) {
        return stream != 0 && seq == 1 ? FrameOrder::start : FrameOrder::unstarted;
    }
    // The difference read as a signed number: how far ahead (or behind) the frame is, across
    // the wrap from 0xffffffff to 0.
    const auto ahead = static_cast<std::int32_t>(seq - known.seq);
    if (ahead == 1) return FrameOrder::next;
    return ahead <= 0 ? FrameOrder::old : FrameOrder::gap;
}

std::uint32_t framesMissing(std::uint32_t last, std::uint32_t seq) {
    return seq - last - 1;
}

std::string encodeNodeInstance(const NodeInstance& n) {
    return n.node + "\n" + n.instance;
}

std::optional<NodeInstance> decodeNodeInstance(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl + 1 == text.size()) return std::nullopt;
    return NodeInstance{std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

std::string encodePushReply(unsigned status, std::string_view text) {
    return std::to_string(status) + "\n" + std::string(text);
}

std::optional<std::pair<unsigned, std::string>> decodePushReply(std::string_view reply) {
    auto nl = reply.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    unsigned status = 0;
    auto [end, ec] = std::from_chars(reply.data(), reply.data() + nl, status);
    if (ec != std::errc{} || end != reply.data() + nl || status < 100 || status > 599) {
        return std::nullopt;
    }
    return std::make_pair(status, std::string(reply.substr(nl + 1)));
}

}  // namespace ostrel::relay
