// What the relay does with one HTTP request, decided without any I/O: an answer to write, an
// upgrade to hand to a room, or a push to deliver (whose answer depends on the delivery). The
// connection loop in server.cpp reads requests and carries out what this returns.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "relay/http/static_site.h"

namespace ostrel::relay {

namespace http = boost::beast::http;

// A body that sends a site file from its one shared copy, held until the answer is written.
struct SharedFileBody {
    using value_type = std::shared_ptr<const StaticFile>;

    static std::uint64_t size(const value_type& file) { return file ? file->body.size() : 0; }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& file) : file_(file) {}
        void init(boost::beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (!file_) return boost::none;
            return {{boost::asio::const_buffer(file_->body.data(), file_->body.size()), false}};
        }

      private:
        const value_type& file_;
    };
};

using RelayRequest = http::request<http::string_body>;
using TextAnswer = http::response<http::string_body>;
using FileAnswer = http::response<SharedFileBody>;

// The request opens a room's WebSocket, as its daemon or as a phone.
struct RoomUpgrade {
    std::string room;
    bool daemon = false;
};

// The request is a push for a room; its body is the push.
struct PushDelivery {
    std::string room;
};

using RequestOutcome = std::variant<TextAnswer, FileAnswer, RoomUpgrade, PushDelivery>;

// What to do with a request read whole. `web` is the browser client's site, or null when the
// relay serves none.
RequestOutcome handleRequest(const RelayRequest& req, const StaticSite* web);

// The answer to a request that could not be read, given what of it was parsed: 413 for a body
// over the limit, 400 for a malformed request, nothing for a client that went away. Each closes
// the connection.
std::optional<TextAnswer> answerReadFailure(const RelayRequest& partial,
                                            const boost::beast::error_code& ec);

// A short plain-text answer with the security headers; to HEAD, its headers alone.
TextAnswer textAnswer(const RelayRequest& req, http::status status, std::string body);

}  // namespace ostrel::relay
