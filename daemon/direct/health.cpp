#include "daemon/direct/health.h"

#include "daemon/config/settings.h"
#include "daemon/platform/base/json.h"

namespace ostrel {

namespace {

// The body: {"app":"ostrel-daemon","name":NAME,"session":SESSION} and a line feed.
std::string healthBody() {
    Json body = Json::object();
    body["app"] = "ostrel-daemon";
    body["name"] = settings().name;
    body["session"] = settings().session;
    return jsonDump(body) + "\n";
}

}  // namespace

boost::asio::awaitable<void> handleHealth(HttpExchange& ex) {
    co_await ex.respond(http::status::ok, "application/json", healthBody());
}

}  // namespace ostrel
