// The relay's routing as a function from a request to what the connection does with it: no
// sockets, so each case says exactly which answer, upgrade or push a request becomes.
#include "relay/http/request_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <filesystem>
#include <fstream>

#include "tests/support/test_env.h"

namespace ostrel::relay {
namespace {

namespace beast = boost::beast;

const std::string kRoom(22, 'r');

RelayRequest request(http::verb method, const std::string& target, bool upgrade = false) {
    RelayRequest req{method, target, 11};
    req.set(http::field::host, "relay.example");
    if (upgrade) {
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
    }
    return req;
}

void expectText(const RequestOutcome& outcome, http::status status, const std::string& body) {
    const auto* text = std::get_if<TextAnswer>(&outcome);
    ASSERT_NE(text, nullptr) << "not a text answer";
    EXPECT_EQ(text->result(), status);
    EXPECT_EQ(text->body(), body);
    EXPECT_EQ((*text)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ((*text)[http::field::x_frame_options], "DENY");
}

TEST(RelayRequests, RoomsAndPushesAreRoutedByPathRoleAndMethod) {
    struct Case {
        const char* name;
        RelayRequest req;
        http::status status;  // for text answers
        std::string body;
    };
    const std::vector<Case> answers = {
        {"room without upgrade", request(http::verb::get, "/room/" + kRoom + "?role=client"),
         http::status::bad_request, "websocket upgrade required\n"},
        {"room with another role", request(http::verb::get, "/room/" + kRoom + "?role=x", true),
         http::status::bad_request, "role must be daemon or client\n"},
        {"room without a role", request(http::verb::get, "/room/" + kRoom, true),
         http::status::bad_request, "role must be daemon or client\n"},
        {"room name too short", request(http::verb::get, "/room/abc?role=client", true),
         http::status::not_found, "not found\n"},
        {"push with GET", request(http::verb::get, "/push/" + kRoom),
         http::status::method_not_allowed, "use POST\n"},
        {"push with HEAD", request(http::verb::head, "/push/" + kRoom),
         http::status::method_not_allowed, ""},
        {"no site served", request(http::verb::get, "/"), http::status::not_found, "not found\n"},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.name);
        expectText(handleRequest(c.req, nullptr), c.status, c.body);
    }
    auto headPush = handleRequest(request(http::verb::head, "/push/" + kRoom), nullptr);
    EXPECT_EQ(std::get<TextAnswer>(headPush)[http::field::allow], "POST");
    EXPECT_EQ(std::get<TextAnswer>(headPush)[http::field::content_length], "9");

    auto daemon =
        handleRequest(request(http::verb::get, "//room//" + kRoom + "?role=daemon", true), nullptr);
    ASSERT_TRUE(std::holds_alternative<RoomUpgrade>(daemon));
    EXPECT_EQ(std::get<RoomUpgrade>(daemon).room, kRoom);
    EXPECT_TRUE(std::get<RoomUpgrade>(daemon).daemon);
    auto phone =
        handleRequest(request(http::verb::get, "/room/" + kRoom + "?role=client", true), nullptr);
    ASSERT_TRUE(std::holds_alternative<RoomUpgrade>(phone));
    EXPECT_FALSE(std::get<RoomUpgrade>(phone).daemon);

    auto push = handleRequest(request(http::verb::post, "/push/" + kRoom), nullptr);
    ASSERT_TRUE(std::holds_alternative<PushDelivery>(push));
    EXPECT_EQ(std::get<PushDelivery>(push).room, kRoom);
}

TEST(RelayRequests, SiteFilesAreAnsweredWholeOr304AndOnlyToGetAndHead) {
    test::TestEnv env;
    const std::string dir = env.root() + "/site";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/index.html") << "<p>hi</p>";
    auto site = StaticSite::open(dir);
    ASSERT_TRUE(site) << site.message();

    auto page = handleRequest(request(http::verb::get, "/"), &*site);
    ASSERT_TRUE(std::holds_alternative<FileAnswer>(page));
    const FileAnswer& whole = std::get<FileAnswer>(page);
    EXPECT_EQ(whole.result(), http::status::ok);
    ASSERT_NE(whole.body(), nullptr);
    EXPECT_EQ(whole.body()->body, "<p>hi</p>");
    const std::string etag(whole[http::field::etag]);

    auto again = request(http::verb::get, "/index.html");
    again.set(http::field::if_none_match, etag);
    auto unchanged = handleRequest(again, &*site);
    ASSERT_TRUE(std::holds_alternative<FileAnswer>(unchanged));
    EXPECT_EQ(std::get<FileAnswer>(unchanged).result(), http::status::not_modified);
    EXPECT_EQ(std::get<FileAnswer>(unchanged).body(), nullptr);

    auto head = handleRequest(request(http::verb::head, "/"), &*site);
    ASSERT_TRUE(std::holds_alternative<FileAnswer>(head));
    EXPECT_EQ(std::get<FileAnswer>(head).body(), nullptr);
    EXPECT_EQ(std::get<FileAnswer>(head)[http::field::content_length], "9");

    expectText(handleRequest(request(http::verb::post, "/"), &*site), http::status::not_found,
               "not found\n");
    expectText(handleRequest(request(http::verb::get, "/.hidden"), &*site), http::status::not_found,
               "not found\n");
}

TEST(RelayRequests, ReadFailuresAreAnsweredUnlessTheClientWentAway) {
    const RelayRequest partial = request(http::verb::post, "/push/" + kRoom);
    auto tooLarge = answerReadFailure(partial, http::error::body_limit);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->result(), http::status::payload_too_large);
    EXPECT_EQ(tooLarge->body(), "request too large\n");
    EXPECT_FALSE(tooLarge->keep_alive());

    auto malformed = answerReadFailure(partial, http::error::bad_content_length);
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->result(), http::status::bad_request);
    EXPECT_EQ(malformed->body(), "bad request\n");
    EXPECT_FALSE(malformed->keep_alive());
    EXPECT_EQ((*malformed)["Referrer-Policy"], "no-referrer");

    const beast::error_code wentAway[] = {
        http::error::end_of_stream, beast::error::timeout, boost::asio::error::eof,
        boost::asio::error::connection_reset, boost::asio::ssl::error::stream_truncated};
    for (const auto& ec : wentAway) {
        SCOPED_TRACE(ec.message());
        EXPECT_FALSE(answerReadFailure(partial, ec));
    }
}

}  // namespace
}  // namespace ostrel::relay
