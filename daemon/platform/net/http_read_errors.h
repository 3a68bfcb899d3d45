// How an HTTP server reads the failure of reading a request: a client that went away gets no
// answer, anything else is a malformed request and gets 400 before the connection closes. The
// daemon's listener and the relay apply the same rule.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace ostrel {

// Whether a failed request read means only that the client closed the connection, reset it, fell
// silent past the time limit or ended TLS without its closing message.
bool peerWentAway(const boost::beast::error_code& ec);

// The answer to a request that could not be parsed: 400 with `body` as plain text, closing the
// connection after it.
boost::beast::http::response<boost::beast::http::string_body> badRequestAnswer(std::string body);

}  // namespace ostrel
