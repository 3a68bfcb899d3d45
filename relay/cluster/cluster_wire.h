// What relay nodes joined by NATS say to one another, in one place: the subjects, the frame that
// carries a room's traffic between two nodes, the value of a room's claim in the key-value bucket
// and the heartbeat.
//
// Every node subscribes to one subject tree of its own, "ostrel.node.<NODE>.>", where NODE is the
// node's name in base64url (node names may hold dots, which NATS takes for separators). Traffic
// for a room goes to the node that holds the other side:
//   ostrel.node.<NODE>.daemon.<ROOM>  phone to daemon: sent to the node of the room's daemon
//   ostrel.node.<NODE>.phone.<ROOM>   daemon to phone: sent to the node of the phone
//   ostrel.node.<NODE>.push.<ROOM>    a push request, as a NATS request, to the node that holds
//                                     the room's push key
// so an idle room costs no NATS subscription at all. NATS keeps the order of one connection's
// messages, and each node has one connection, so the traffic of one phone stays in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::relay {

// The key-value bucket that holds, per room, which node has its daemon now.
constexpr std::string_view kClaimBucket = "ostrel_rooms";
// Every node announces itself here once per kHeartbeatInterval (node_liveness.h).
constexpr std::string_view kHeartbeatSubject = "ostrel.alive";

std::string nodeToken(std::string_view node);
std::string nodeInboxSubject(std::string_view node);  // the wildcard a node subscribes to
std::string toDaemonSubject(std::string_view node, std::string_view room);
std::string toPhoneSubject(std::string_view node, std::string_view room);
std::string pushSubject(std::string_view node, std::string_view room);

// A subject of a node's own tree, taken apart; nothing for anything else.
enum class InboxKind { daemon, phone, push };
struct InboxSubject {
    InboxKind kind;
    std::string room;
};
std::optional<InboxSubject> parseInboxSubject(std::string_view node, std::string_view subject);

// One frame between two nodes about one phone of one room:
//   kind    1 byte   LinkKind
//   stream  4 bytes  big-endian; the sender's numbering of this room's frames to that node
//   seq     4 bytes  big-endian; 1, 2, 3, … within the stream, so that a lost frame shows
//   client  4 bytes  big-endian; the phone's number on the node that holds the phone
//   fromLen 1 byte   then the sending node's name, fromLen bytes
//   payload          the rest: the phone's message, or the close reason
// A batch frame carries several messages of one phone in one NATS message, each as
//   length  4 bytes  big-endian
//   message          length bytes
enum class LinkKind : std::uint8_t {
    data = 1,    // a binary message of the phone or for it
    left = 2,    // the phone has gone (to the daemon's node)
    close = 3,   // close the phone; the payload is the reason (to the phone's node)
    pause = 4,   // the receiver of this direction is full: stop sending for now
    resume = 5,  // there is room again
    batch = 6,   // several binary messages of the phone or for it, in order
};
constexpr std::size_t kLinkKindOffset = 0;
constexpr std::size_t kLinkStreamOffset = kLinkKindOffset + 1;
constexpr std::size_t kLinkSeqOffset = kLinkStreamOffset + 4;
constexpr std::size_t kLinkClientOffset = kLinkSeqOffset + 4;
constexpr std::size_t kLinkFromLenOffset = kLinkClientOffset + 4;
constexpr std::size_t kLinkFromOffset = kLinkFromLenOffset + 1;
constexpr std::size_t kBatchLengthSize = 4;
// Node names are at most this long, so that their length fits in fromLen.
constexpr std::size_t kMaxNodeNameSize = 255;

struct LinkFrame {
    LinkKind kind = LinkKind::data;
    std::uint32_t stream = 0;
    std::uint32_t seq = 0;
    std::uint32_t client = 0;
    std::string from;
    std::string_view payload;  // points into the decoded message
    // A decoded batch's messages, in order, pointing into the decoded message; empty otherwise.
    std::vector<std::string_view> batch;
};
std::string encodeLinkFrame(const LinkFrame& f);
// Nothing when the message is too short for its header or its kind is unknown, or when a batch's
// messages do not fill its payload exactly.
std::optional<LinkFrame> decodeLinkFrame(std::string_view message);
// Appends one message to a batch frame's payload.
void appendToBatch(std::string& payload, std::string_view message);
// The messages of a batch frame's payload, in order; nothing when they do not fill it exactly.
std::optional<std::vector<std::string_view>> splitBatch(std::string_view payload);

// Where a frame stands against the last one taken from its sender in the same room and
// direction. Sequence numbers are serial numbers: they wrap, and one is later than another when it
// lies less than half their range ahead of it.
enum class FrameOrder {
    next,       // the one after the last: taken
    start,      // the first frame of a stream not known here: taken, and the stream known from it
    old,        // a number taken already (a repeat) or an earlier one: dropped
    gap,        // frames before it are missing: the conversations they belonged to end
    unstarted,  // a stream not known here, and not its first frame: dropped
};
struct StreamPosition {
    std::uint32_t stream = 0;  // 0: no stream known (no stream is numbered 0)
    std::uint32_t seq = 0;
};
FrameOrder frameOrder(const StreamPosition& known, std::uint32_t stream, std::uint32_t seq);
// How many frames lie between `last` and `seq`, for a frame that is later than the next.
std::uint32_t framesMissing(std::uint32_t last, std::uint32_t seq);

// Who holds a room's daemon, as stored in the bucket and as a heartbeat says who is alive:
// "NODE\nINSTANCE". The instance is random per process, so that a node restarted under the same
// name does not take over the claims of its previous run. An empty value is a released claim.
struct NodeInstance {
    std::string node;
    std::string instance;
    bool operator==(const NodeInstance&) const = default;
};
std::string encodeNodeInstance(const NodeInstance& n);
std::optional<NodeInstance> decodeNodeInstance(std::string_view text);

// A push request's answer sent back over NATS: the status, a line feed, the answer's text.
std::string encodePushReply(unsigned status, std::string_view text);
std::optional<std::pair<unsigned, std::string>> decodePushReply(std::string_view reply);

}  // namespace ostrel::relay
