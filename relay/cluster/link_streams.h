// The numbered streams of frames between this node and the others.
//
// Frames are numbered per room, node and direction; a gap (messages dropped by the bus for a slow
// consumer) ends the conversations it touched instead of corrupting them, and a frame that
// repeats a number, or belongs to a stream whose first frame this node never took, is dropped.
// While a direction is busy (a burst of output), its data frames go out together, one message per
// kCoalesceWindow, since every message costs each process on the way a wake-up; a frame after a
// quiet moment, such as a keystroke's echo, goes out at once. Everything here runs on the relay's
// one I/O thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/cluster/cluster_wire.h"

namespace ostrel::relay {

// A direction that sends this many data frames within kCoalesceWindow is busy: its data frames
// are then held and sent together once per window, until a window passes without any. Fewer
// frames than that in a window, such as a keystroke and its echo, go out one by one at once.
constexpr std::chrono::microseconds kCoalesceWindow{1000};
constexpr unsigned kBusyFrames = 4;
// A batch goes out once it holds this much, and a message this large goes out on its own.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

class LinkStreams {
  public:
    using Clock = std::chrono::steady_clock;
    using StreamKey = std::tuple<std::string, std::string, InboxKind>;  // room, node, toward
    struct Hooks {
        // Puts an encoded frame on the bus.
        std::function<void(const std::string& subject, const std::string& data)> publish;
        // Frames from `node` in `room` were lost: the conversations with it there end.
        std::function<void(const std::string& node, const std::string& room)> framesLost;
    };

    // `node` is this node's name, which every frame carries; `now` reads the time.
    LinkStreams(boost::asio::any_io_executor io, std::string node, Hooks hooks,
                std::function<Clock::time_point()> now = Clock::now);
    ~LinkStreams();
    LinkStreams(const LinkStreams&) = delete;
    LinkStreams& operator=(const LinkStreams&) = delete;

    // Sends one frame about `room` to `node`, toward its daemon or toward one of its phones, after
    // whatever that stream holds; a data frame of a busy stream is held to go out with the next.
    void send(const std::string& room, const std::string& node, InboxKind toward, LinkKind kind,
              std::uint32_t client, std::string_view payload);
    // Whether a frame that came in follows the one before it in its stream; on a gap, the
    // conversations of that node in the room end (framesLost).
    bool inOrder(const std::string& room, InboxKind kind, const LinkFrame& f);

    // Ends the outgoing streams `match` picks, after what they hold has gone out: the next frame
    // to that node starts a new stream. A receiver forgets a stream when it has nobody left in
    // the room, loses the bus or restarts, and takes only the first frame of a stream it does not
    // know; so a sender starts anew wherever that may have happened, which costs nothing where
    // it has not.
    void forgetOutgoing(const std::function<bool(const StreamKey&)>& match);
    // Forgets every stream, in and out, without sending what they hold: the bus is gone.
    void forgetAll();
    // Forgets the streams, in and out, of the rooms `empty` picks; what they hold still goes out.
    void forgetRooms(const std::function<bool(const std::string& room)>& empty);
    // Stops the coalescing timer's work, for good.
    void stop() { stopped_ = true; }

  private:
    struct Stream {
        std::uint32_t id = 0;
        std::uint32_t seq = 0;
        // Outgoing streams only: the data frames held to go out together (coalesce()).
        bool coalescing = false;  // listed in busy_
        Clock::time_point windowStart;
        unsigned framesInWindow = 0;
        std::uint32_t batchClient = 0;
        std::size_t batched = 0;
        std::string batch;  // the batch frame's payload so far
    };
    using Streams = std::map<StreamKey, Stream>;

    // Holds a data frame to go out with the next ones when its stream is busy; false when it is
    // to go out now.
    bool coalesce(Streams::iterator stream, std::uint32_t client, std::string_view payload);
    void flushBatch(const StreamKey& key, Stream& s);
    void armCoalesceTimer();
    void onCoalesceTimer();
    void publishFrame(const StreamKey& key, Stream& s, LinkKind kind, std::uint32_t client,
                      std::string_view payload);

    std::string node_;
    Hooks hooks_;
    std::function<Clock::time_point()> now_;
    Streams out_, in_;
    // The outgoing streams whose data frames are being held, so that the coalescing timer looks
    // at them only and not at every stream there is.
    std::vector<Streams::iterator> busy_;
    boost::asio::steady_timer coalesceTimer_;
    bool coalesceArmed_ = false;
    bool stopped_ = false;
};

}  // namespace ostrel::relay
