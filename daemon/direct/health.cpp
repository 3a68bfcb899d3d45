#include "daemon/direct/health.h"

#include "daemon/config/settings.h"
#include "daemon/platform/base/json.h"

namespace ostrel {

std::string healthBody() {
    Json body = Json::object();
    body["app"] = "ostrel-daemon";
    body["name"] = settings().name;
    body["session"] = settings().session;
    return jsonDump(body) + "\n";
}

boost::asio::awaitable<void> handleHealth(HttpExchange& ex) {
    co_await ex.respond(http::status::ok, "application/json", healthBody());
}

}  // namespace ostrel
