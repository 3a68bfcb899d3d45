#include "relay/http/request_handler.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "daemon/platform/net/http_read_errors.h"
#include "relay/http/route.h"
#include "relay/rooms/room_wire.h"

namespace ostrel::relay {

namespace {

// The headers every answer carries, errors included: the page's content security policy, no type
// sniffing, no framing, no referrer.
template <class Body>
void setSecurityHeaders(http::response<Body>& res) {
    res.set("Content-Security-Policy", kWebContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::x_frame_options, "DENY");
    res.set("Referrer-Policy", "no-referrer");
}

// A file of the browser client. Browsers keep it and ask again each time whether it changed
// (no-cache with its entity tag); when it did not, the answer is 304 without the file. HEAD gets
// the headers alone.
FileAnswer fileAnswer(const RelayRequest& req, std::shared_ptr<const StaticFile> file) {
    const bool unchanged = etagMatches(req[http::field::if_none_match], file->etag);
    FileAnswer res{unchanged ? http::status::not_modified : http::status::ok, req.version()};
    res.set(http::field::content_type, file->contentType);
    setSecurityHeaders(res);
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, file->etag);
    res.keep_alive(req.keep_alive());
    if (unchanged) return res;
    res.content_length(file->body.size());
    if (req.method() != http::verb::head) res.body() = std::move(file);
    return res;
}

}  // namespace

TextAnswer textAnswer(const RelayRequest& req, http::status status, std::string body) {
    TextAnswer res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    setSecurityHeaders(res);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

RequestOutcome handleRequest(const RelayRequest& req, const StaticSite* web) {
    const Route route = routeRequest(req.target());
    switch (route.kind) {
        case RouteKind::room:
            if (!boost::beast::websocket::is_upgrade(req)) {
                return textAnswer(req, http::status::bad_request, "websocket upgrade required\n");
            }
            if (route.role != "daemon" && route.role != "client") {
                return textAnswer(req, http::status::bad_request,
                                  "role must be daemon or client\n");
            }
            return RoomUpgrade{route.room, route.role == "daemon"};
        case RouteKind::push:
            if (req.method() != http::verb::post) {
                TextAnswer res = textAnswer(req, http::status::method_not_allowed, "use POST\n");
                res.set(http::field::allow, "POST");
                return res;
            }
            return PushDelivery{route.room};
        case RouteKind::none:
            break;
    }
    if (web && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        if (auto file = web->find(route.path)) return fileAnswer(req, std::move(file));
    }
    return textAnswer(req, http::status::not_found, "not found\n");
}

std::optional<TextAnswer> answerReadFailure(const RelayRequest& partial,
                                            const boost::beast::error_code& ec) {
    if (ec == http::error::body_limit) {
        TextAnswer res =
            textAnswer(partial, http::status::payload_too_large, "request too large\n");
        res.keep_alive(false);
        return res;
    }
    if (peerWentAway(ec)) return std::nullopt;
    TextAnswer bad = badRequestAnswer("bad request\n");
    setSecurityHeaders(bad);
    return bad;
}

}  // namespace ostrel::relay
