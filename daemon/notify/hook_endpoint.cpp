#include "daemon/notify/hook_endpoint.h"

#include <utility>

#include "daemon/config/settings.h"
#include "daemon/config/state_dir.h"
#include "daemon/notify/hook_payload.h"

namespace ostrel {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

}  // namespace

boost::asio::awaitable<void> handleHook(HttpExchange& ex, std::shared_ptr<const PushSource> push) {
    // The connection token or the hook token that the installed hook command carries.
    const std::string target = ex.target();
    if (!tokenOK(target, activeToken()) && !tokenOK(target, activeHookToken())) {
        co_await ex.respond(http::status::unauthorized, kPlainText, "unauthorized\n");
        co_return;
    }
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
