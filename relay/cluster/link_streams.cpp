#include "relay/cluster/link_streams.h"

#include "daemon/platform/base/log.h"
#include "daemon/platform/base/random.h"

namespace ostrel::relay {

namespace {

std::uint32_t randomStreamId() {
    auto b = secureRandom(4);
    std::uint32_t id = 0;
    if (b) {
        for (auto byte : *b)
            id = (id << 8) | byte;
    }
    return id == 0 ? 1 : id;
}

}  // namespace

LinkStreams::LinkStreams(boost::asio::any_io_executor io, std::string node, Hooks hooks,
                         std::function<Clock::time_point()> now)
    : node_(std::move(node)),
      hooks_(std::move(hooks)),
      now_(std::move(now)),
      coalesceTimer_(std::move(io)) {}

LinkStreams::~LinkStreams() {
    stopped_ = true;
}

void LinkStreams::send(const std::string& room, const std::string& node, InboxKind toward,
                       LinkKind kind, std::uint32_t client, std::string_view payload) {
    const auto stream = out_.try_emplace({room, node, toward}).first;
    auto& [key, s] = *stream;
    if (s.id == 0) s.id = randomStreamId();
    if (kind == LinkKind::data && coalesce(stream, client, payload)) return;
    // Whatever is held goes first: a frame never overtakes one sent before it.
    flushBatch(key, s);
    publishFrame(key, s, kind, client, payload);
}

bool LinkStreams::coalesce(Streams::iterator stream, std::uint32_t client,
                           std::string_view payload) {
    auto& [key, s] = *stream;
    if (!s.coalescing) {
        const auto now = now_();
        if (now - s.windowStart >= kCoalesceWindow) {
            s.windowStart = now;
            s.framesInWindow = 0;
        }
        if (++s.framesInWindow < kBusyFrames) return false;
        s.coalescing = true;
        busy_.push_back(stream);
    }
    armCoalesceTimer();
    if (payload.size() >= kMaxBatchBytes) return false;
    if (s.batched > 0 && s.batchClient != client) flushBatch(key, s);
    s.batchClient = client;
    appendToBatch(s.batch, payload);
    ++s.batched;
    if (s.batch.size() >= kMaxBatchBytes) flushBatch(key, s);
    return true;
}

void LinkStreams::armCoalesceTimer() {
    if (coalesceArmed_) return;
    coalesceArmed_ = true;
    coalesceTimer_.expires_after(kCoalesceWindow);
    coalesceTimer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // stopped
        coalesceArmed_ = false;
        onCoalesceTimer();
    });
}

void LinkStreams::onCoalesceTimer() {
    if (stopped_) return;
    for (auto it = busy_.begin(); it != busy_.end();) {
        auto& [key, s] = **it;
        if (s.batched == 0) {
            // A window without data frames: the next one goes out at once.
            s.coalescing = false;
            s.framesInWindow = 0;
            it = busy_.erase(it);
            continue;
        }
        flushBatch(key, s);
        ++it;
    }
    if (!busy_.empty()) armCoalesceTimer();
}

void LinkStreams::flushBatch(const StreamKey& key, Stream& s) {
    if (s.batched == 0) return;
    const std::string batch = std::move(s.batch);
    const std::size_t batched = s.batched;
    s.batch.clear();
    s.batched = 0;
    if (batched == 1) {
        // One message alone goes as the plain frame it would have been.
        publishFrame(key, s, LinkKind::data, s.batchClient,
                     std::string_view(batch).substr(kBatchLengthSize));
    } else {
        publishFrame(key, s, LinkKind::batch, s.batchClient, batch);
    }
}

void LinkStreams::publishFrame(const StreamKey& key, Stream& s, LinkKind kind, std::uint32_t client,
                               std::string_view payload) {
    const auto& [room, node, toward] = key;
    LinkFrame f;
    f.kind = kind;
    f.stream = s.id;
    f.seq = ++s.seq;
    f.client = client;
    f.from = node_;
    f.payload = payload;
    const std::string subject =
        toward == InboxKind::daemon ? toDaemonSubject(node, room) : toPhoneSubject(node, room);
    hooks_.publish(subject, encodeLinkFrame(f));
}

bool LinkStreams::inOrder(const std::string& room, InboxKind kind, const LinkFrame& f) {
    const StreamKey key{room, f.from, kind};
    auto it = in_.find(key);
    StreamPosition known;
    if (it != in_.end()) known = {it->second.id, it->second.seq};
    switch (frameOrder(known, f.stream, f.seq)) {
        case FrameOrder::next:
        case FrameOrder::start: {
            // A new stream replaces the one known: its sender started afresh.
            Stream& s = in_[key];
            s.id = f.stream;
            s.seq = f.seq;
            return true;
        }
        case FrameOrder::old:
        case FrameOrder::unstarted:
            // A repeat, or the middle of a stream whose start this node never took: nothing of
            // it can be put in order. Its sender starts a new stream wherever this node may
            // have forgotten the old one.
            return false;
        case FrameOrder::gap:
            break;
    }
    const std::uint32_t missing = framesMissing(it->second.seq, f.seq);
    it->second.seq = f.seq;
    logLine("room " + room + ": " + std::to_string(missing) + " frames from node " + f.from +
            " lost; conversations with it in this room end");
    hooks_.framesLost(f.from, room);
    return false;
}

void LinkStreams::forgetOutgoing(const std::function<bool(const StreamKey&)>& match) {
    for (auto it = out_.begin(); it != out_.end();) {
        if (!match(it->first)) {
            ++it;
            continue;
        }
        flushBatch(it->first, it->second);
        if (it->second.coalescing) std::erase(busy_, it);
        it = out_.erase(it);
    }
}

void LinkStreams::forgetAll() {
    busy_.clear();
    out_.clear();
    in_.clear();
}

void LinkStreams::forgetRooms(const std::function<bool(const std::string& room)>& empty) {
    for (auto* streams : {&out_, &in_}) {
        for (auto it = streams->begin(); it != streams->end();) {
            if (!empty(std::get<0>(it->first))) {
                ++it;
                continue;
            }
            flushBatch(it->first, it->second);
            if (it->second.coalescing) std::erase(busy_, it);
            it = streams->erase(it);
        }
    }
}

}  // namespace ostrel::relay
