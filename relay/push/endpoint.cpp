#include "relay/push/endpoint.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "daemon/e2e/identity.h"
#include "daemon/platform/base/constant_time.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/os/blocking.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::relay {

namespace asio = boost::asio;

namespace {

// How often, and how many times, a duplicate looks whether the push it repeats was delivered.
constexpr std::chrono::milliseconds kDuplicateWaitStep{10};
constexpr int kDuplicateWaitSteps = 1000;

bool present(const Json& obj, std::string_view name) {
    const Json* m = jsonMember(obj, name);
    return m != nullptr && !m->is_null();
}

// A refused request's line, as the refusal log lets through.
void logRefusal(PushDesk& desk, const std::string& room, const std::string& reason) {
    if (auto unlogged = desk.refusals.note(room + " " + reason, RefusalLog::Clock::now())) {
        logLine("push for room " + room + " rejected: " + reason + unloggedSuffix(*unlogged));
    }
}

}  // namespace

std::optional<PushRequest> decodePushRequest(std::string_view body) {
    auto j = jsonParse(body);
    if (!j || !j->is_object()) return std::nullopt;
    PushRequest r;
    if (!jsonReadString(*j, "body", r.Body) || !jsonReadString(*j, "mac", r.Mac) ||
        !jsonReadString(*j, "machine", r.Machine) || !jsonReadString(*j, "pub", r.Pub) ||
        !jsonReadString(*j, "title", r.Title) || !jsonReadInt64(*j, "ts", r.Ts)) {
        return std::nullopt;
    }
    if (const Json* tokens = jsonMember(*j, "tokens"); tokens != nullptr && !tokens->is_null()) {
        if (!tokens->is_array()) return std::nullopt;
        for (const auto& t : *tokens) {
            if (!t.is_string()) return std::nullopt;
            r.Tokens.push_back(t.get<std::string>());
        }
    }
    if (!present(*j, "mac") || !present(*j, "pub") || !present(*j, "ts")) return std::nullopt;
    return r;
}

Status verifyPush(const PushRequest& req, const std::string& room,
                  const std::optional<SecretBytes>& pushKey, std::int64_t now) {
    auto pub = unbase64url(req.Pub);
    if (!pub || pub->size() != kKeySize || roomID(*pub) != room) {
        return Error{"key does not belong to room"};
    }
    if (!pushKey) return Error{"room has no authenticated daemon"};
    auto mac = unbase64url(req.Mac);
    Bytes want =
        hmacSha256(pushKey->bytes(), toBytes(pushSignedText(room, req.Ts, req.Title, req.Body)));
    if (!mac || !constantTimeEqual(*mac, want)) return Error{"bad mac"};
    // Compared without subtraction, which could overflow for a hostile ts.
    if (req.Ts < now - kPushClockSkewSeconds || req.Ts > now + kPushClockSkewSeconds) {
        return Error{"stale timestamp"};
    }
    return {};
}

std::string pushLogLine(const std::string& room, const PushRequest& req) {
    Json j = Json::object();
    j["room"] = room;
    j["machine"] = req.Machine;
    j["title"] = req.Title;
    j["body"] = req.Body;
    j["tokens"] = req.Tokens;
    j["ts"] = req.Ts;
    return jsonDump(j) + "\n";
}

boost::asio::awaitable<PushAnswer> handlePush(PushDesk& desk, RelayLimits& limits,
                                              const std::string& room,
                                              const std::optional<SecretBytes>& pushKey,
                                              const std::string& body) {
    auto req = decodePushRequest(body);
    if (!req) {
        logRefusal(desk, room, "malformed request");
        co_return PushAnswer{400, "malformed push request\n"};
    }
    Status ok = verifyPush(*req, room, pushKey, unixSeconds());
    if (!ok) {
        logRefusal(desk, room, ok.message());
        co_return PushAnswer{403, ok.message() + "\n"};
    }
    // Counted once verified, so that only the room's daemon can use up the room's pushes.
    if (!limits.admitPush(room)) co_return PushAnswer{429, "too many requests\n"};
    // Verified, so the MAC decodes; recorded by its bytes, so that another spelling of the same
    // MAC is the same request (and, its body bytes differing, an altered copy).
    const Bytes mac = *unbase64url(req->Mac);
    const Bytes digest = sha256(toBytes(body));
    PushAdmission seen = desk.replays.admit(room, req->Ts, mac, digest, unixSeconds());
    // A duplicate of a push whose delivery has not finished waits for its outcome: delivered, it
    // is answered as accepted; failed (and so forgotten), this request delivers it instead.
    if (seen == PushAdmission::inFlight) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; seen == PushAdmission::inFlight && i < kDuplicateWaitSteps; ++i) {
            timer.expires_after(kDuplicateWaitStep);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            seen = desk.replays.admit(room, req->Ts, mac, digest, unixSeconds());
        }
    }
    if (seen == PushAdmission::replay) {
        logRefusal(desk, room, "replayed request");
        co_return PushAnswer{403, "replayed request\n"};
    }
    if (seen == PushAdmission::inFlight) {
        logLine("push for room " + room + ": duplicate of " + quote(req->Title) +
                " not answered: its delivery has not finished");
        co_return PushAnswer{503, "push still being delivered\n"};
    }
    if (seen == PushAdmission::duplicate) {
        logLine("push for room " + room + ": duplicate of " + quote(req->Title) +
                " accepted, delivered once");
        co_return PushAnswer{202, "accepted\n"};
    }
    if (!desk.log.empty()) {
        std::string line = pushLogLine(room, *req);
        std::string path = desk.log;
        // A named task, not a temporary: GCC 12 destroys the captures of a temporary lambda in
        // a co_await expression twice.
        auto append = [path, line] { return appendFile(path, line, 0600); };
        Status written = co_await runBlocking(std::move(append));
        if (!written) {
            desk.replays.forget(room, req->Ts, mac);
            logLine("push for room " + room + " not delivered: " + written.message());
            co_return PushAnswer{500, "push log unavailable\n"};
        }
    }
    desk.replays.delivered(room, req->Ts, mac);
    logLine("push for room " + room + ": " + quote(req->Title) + " to " +
            std::to_string(req->Tokens.size()) + " tokens");
    if (desk.webPush != nullptr) {
        desk.webPush->send(room, req->Machine, req->Title, req->Body, req->Tokens);
    } else {
        const auto n = std::count_if(req->Tokens.begin(), req->Tokens.end(),
                                     [](const std::string& t) { return isWebPushToken(t); });
        if (n > 0) {
            logLine("push for room " + room + ": " + std::to_string(n) +
                    " web push subscriptions not sent (no --vapid-subject)");
        }
    }
    co_return PushAnswer{202, "accepted\n"};
}

}  // namespace ostrel::relay
