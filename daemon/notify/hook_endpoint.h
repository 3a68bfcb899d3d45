// /hook: receives what the installed hook command posts (the assistant's hook input) and turns a
// "Stop" or "Notification" event into a push through the relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "daemon/notify/hook_misses.h"
#include "daemon/notify/push.h"
#include "daemon/platform/net/http_server.h"

namespace ostrel {

// A hook input is a few hundred bytes; a larger body than this is refused as bad JSON rather
// than held in memory.
constexpr std::uint64_t kHookBodyLimit = 8u << 20;

// Refused hook requests are logged at most once in this interval.
constexpr std::chrono::seconds kHookRejectLogInterval{60};

// 401 without the token (logged as "rejected /hook from ADDR: bad or missing token", at most once
// a minute, with the number left out since the last such line), 400 "bad json" when the body does
// not decode as a hookPayload, 204 otherwise. With a push source (relay mode) a notified event
// starts a push that the request never waits for; without one nothing is sent. A request with a
// valid token is noted in `arrivals`, when given.
boost::asio::awaitable<void> handleHook(HttpExchange& ex, std::shared_ptr<const PushSource> push,
                                        std::shared_ptr<HookArrivals> arrivals = nullptr);

}  // namespace ostrel
