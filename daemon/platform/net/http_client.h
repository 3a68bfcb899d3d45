// An HTTP client for single requests (libcurl): redirects are followed, proxies are taken from the
// environment's standard variables, and certificates and host names are verified against the
// system's trust store (or $SSL_CERT_FILE / $SSL_CERT_DIR when set). Blocking: call it from the
// blocking pool, never from the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"

struct sockaddr;

namespace ostrel {

struct HttpPostOptions {
    // The whole exchange, connection and redirects included, ends after this long.
    std::chrono::milliseconds timeout{30000};
    // Only this many bytes of the answer are read; the rest is not waited for.
    std::size_t bodyLimit = std::numeric_limits<std::size_t>::max();
    // More request headers, each "Name: value".
    std::vector<std::string> headers;
    // Off, a redirect is the answer itself, so that a request never reaches a host the caller
    // did not choose.
    bool followRedirects = true;
    // When set, asked before each connection the request opens (to the host, or to a proxy), with
    // the address about to be connected to: an error refuses it, and no connection to that
    // address is made. The request then fails with the refusal's reason when no other address
    // of the host is allowed.
    std::function<Status(const sockaddr*)> checkAddress;
};

struct HttpResponse {
    long status = 0;
    std::string body;        // at most bodyLimit bytes
    std::string retryAfter;  // the Retry-After header of the final answer, trimmed; empty if none
};

// POSTs `body` with the given Content-Type. An error when no answer arrives (refused, name not
// resolved, TLS failure, time-out); any status that arrives is a response.
Result<HttpResponse> httpPost(const std::string& url, const std::string& contentType,
                              std::string_view body, const HttpPostOptions& options = {});

// The same requests from one client that keeps what it learnt between them: open connections
// (HTTP keep-alive), resolved names and TLS sessions, so that many requests to one host cost one
// connection instead of one each. Each request is made exactly as httpPost makes it. One thread
// at a time.
class HttpClient {
  public:
    HttpClient() = default;
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Result<HttpResponse> post(const std::string& url, const std::string& contentType,
                              std::string_view body, const HttpPostOptions& options = {});

  private:
    void* easy_ = nullptr;  // libcurl's handle, made on the first request
};

}  // namespace ostrel
