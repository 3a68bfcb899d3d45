#include "daemon/notify/hook_endpoint.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/config/settings.h"
#include "daemon/config/state_dir.h"
#include "daemon/notify/hook_payload.h"
#include "daemon/platform/base/log.h"

namespace ostrel {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A hook installed with an old token posts on every event of the assistant and is refused every
// time; one line a minute at most makes it visible without letting a stranger fill the log.
class RejectedHooks {
  public:
    void note(const std::string& remote) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto now = std::chrono::steady_clock::now();
            if (logged_ && now - last_ < kHookRejectLogInterval) {
                ++unlogged_;
                return;
            }
            line = "rejected /hook from " + remote + ": bad or missing token";
            if (unlogged_ > 0) {
                line += " (" + std::to_string(unlogged_) + " more since the last such line)";
            }
            logged_ = true;
            last_ = now;
            unlogged_ = 0;
        }
        logLine(line);
    }

  private:
    std::mutex mu_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    std::size_t unlogged_ = 0;
};

RejectedHooks& rejectedHooks() {
    static RejectedHooks r;
    return r;
}

}  // namespace

boost::asio::awaitable<void> handleHook(HttpExchange& ex, std::shared_ptr<const PushSource> push,
                                        std::shared_ptr<HookArrivals> arrivals) {
    // The connection token or the hook token that the installed hook command carries.
    const std::string target = ex.target();
    if (!tokenOK(target, activeToken()) && !tokenOK(target, activeHookToken())) {
        rejectedHooks().note(ex.remote);
        co_await ex.respond(http::status::unauthorized, kPlainText, "unauthorized\n");
        co_return;
    }
    if (arrivals) arrivals->noteArrival();
    std::optional<hookPayload> payload;
    if (co_await ex.readBody(kHookBodyLimit)) payload = decodeHookPayload(ex.request().body());
    if (!payload) {
        co_await ex.respond(http::status::bad_request, kPlainText, "bad json\n");
        co_return;
    }
    HookNotice notice = describeHook(payload->HookEventName, payload->Message, payload->CWD,
                                     payload->TranscriptPath);
    if (!notice.title.empty() && push) {
        startPush(std::move(push), std::move(notice.title), std::move(notice.body));
    }
    co_await ex.respond(http::status::no_content, "", "");
}

}  // namespace ostrel
