// Push delivery: a signed request to the relay's push endpoint per notified hook event, naming
// every registered device token (several requests when the tokens would make one too large). A push
// that fails is logged and dropped; nothing is retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/bytes.h"
#include "daemon/protocol/wire.h"

namespace ostrel {

// What push delivery needs of the relay client.
struct PushSource {
    std::string url;  // relay base URL; fixed
    Bytes dPub;       // the daemon's public key; fixed
    // A copy of the push key, taken under the relay client's lock; empty until the relay client
    // has first authenticated.
    std::function<Bytes()> pushKey;
};

// A relay that never answers holds a push no longer than this.
constexpr std::chrono::seconds kPushTimeout{30};
// How much of a refusing answer is read and logged.
constexpr std::size_t kPushAnswerLogBytes = 512;

// The push endpoint: the first "wss://" of the relay URL made "https://", then the first "ws://"
// made "http://", then "/push/" and the room appended; nothing else is normalised.
std::string pushURL(std::string_view relayURL, std::string_view room);

// The request body, compact, members in the order body, mac, machine, pub, title, tokens, ts.
std::string pushBody(const std::string& title, const std::string& body, const Bytes& mac,
                     const std::string& machine, const Bytes& pub,
                     const std::vector<std::string>& tokens, std::int64_t ts);

// The tokens in batches, in their order, each making a request of at most `limit` bytes when the
// request without tokens takes `envelope`; a token that alone is over the limit goes alone.
std::vector<std::vector<std::string>> pushBatches(const std::vector<std::string>& tokens,
                                                  std::size_t envelope, std::size_t limit);

// Sends one push, in as many requests as the relay's size limit needs, and logs its outcome
// ("push sent: ...", "push: ..."; "push sent: TITLE (in N requests)" when split). Blocking.
void sendPush(const PushSource& source, const std::string& title, const std::string& body);

// Runs sendPush on a thread of its own and returns at once; nothing waits for it and no failure
// of it reaches the caller.
void startPush(std::shared_ptr<const PushSource> source, std::string title, std::string body);

}  // namespace ostrel
