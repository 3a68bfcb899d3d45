#include "daemon/platform/net/http_read_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

bool peerWentAway(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated;
}

http::response<http::string_body> badRequestAnswer(std::string body) {
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "text/plain; charset=utf-8");
    bad.body() = std::move(body);
    bad.keep_alive(false);
    bad.prepare_payload();
    return bad;
}

}  // namespace ostrel
