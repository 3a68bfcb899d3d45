#include "daemon/platform/net/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "daemon/platform/base/encoding.h"

namespace ostrel {

namespace {

constexpr long kMaxRedirects = 10;

// libcurl and the two dozen libraries it brings are loaded on the first request only: most
// daemons never push, and mapping them at start would more than double the idle daemon's memory.
struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    std::string error;  // why loading failed; empty when it worked
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    return fn != nullptr;
}

const CurlApi& curlApi() {
    static const CurlApi api = [] {
        CurlApi a;
#ifdef __APPLE__
        const char* names[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
        const char* names[] = {"libcurl.so.4", "libcurl.so"};
#endif
        void* lib = nullptr;
        for (const char* n : names) {
            if ((lib = ::dlopen(n, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        }
        if (lib == nullptr) {
            const char* why = ::dlerror();
            a.error = std::string("cannot load libcurl: ") + (why ? why : "not found");
            return a;
        }
        if (!bind(lib, "curl_global_init", a.global_init) ||
            !bind(lib, "curl_easy_init", a.easy_init) ||
            !bind(lib, "curl_easy_setopt", a.easy_setopt) ||
            !bind(lib, "curl_easy_perform", a.easy_perform) ||
            !bind(lib, "curl_easy_getinfo", a.easy_getinfo) ||
            !bind(lib, "curl_easy_cleanup", a.easy_cleanup) ||
            !bind(lib, "curl_easy_reset", a.easy_reset) ||
            !bind(lib, "curl_easy_strerror", a.easy_strerror) ||
            !bind(lib, "curl_slist_append", a.slist_append) ||
            !bind(lib, "curl_slist_free_all", a.slist_free_all)) {
            a.error = "cannot load libcurl: missing functions";
            return a;
        }
        a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    return api;
}

// Collects the answer up to its limit; past it the transfer is stopped, since nothing more is
// wanted.
struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool stopped = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t len = size * count;
    size_t room = sink->limit - sink->body.size();
    if (len > room) {
        sink->body.append(data, room);
        sink->stopped = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, len);
    return len;
}

// Keeps the Retry-After header of the last answer read (a redirect followed starts a new one).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* retryAfter = static_cast<std::string*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) retryAfter->clear();
    constexpr std::string_view kName = "retry-after:";
    if (line.size() > kName.size()) {
        bool match = true;
        for (size_t i = 0; i < kName.size() && match; ++i) {
            match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        }
        if (match) *retryAfter = std::string(trimSpace(line.substr(kName.size())));
    }
    return len;
}

// Asks the caller's check before a connection is opened; a refused address gets no socket, and
// libcurl goes on to the host's next address, if any.
struct AddressGate {
    const std::function<Status(const sockaddr*)>* check = nullptr;
    std::string refused;  // the last refusal's reason
};

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* gate = static_cast<AddressGate*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
    sockaddr_storage copy{};
    const std::size_t len = std::min<std::size_t>(address->addrlen, sizeof copy);
    std::memcpy(&copy, &address->addr, len);
    if (len < sizeof(sockaddr)) return CURL_SOCKET_BAD;
    if (Status ok = (*gate->check)(reinterpret_cast<const sockaddr*>(&copy)); !ok) {
        gate->refused = ok.message();
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct ListDeleter {
    void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};

const char* envValue(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

Result<HttpResponse> httpPost(const std::string& url, const std::string& contentType,
                              std::string_view body, const HttpPostOptions& options) {
    HttpClient client;
    return client.post(url, contentType, body, options);
}

HttpClient::~HttpClient() {
    if (easy_ != nullptr) curlApi().easy_cleanup(easy_);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const std::string& contentType,
                                      std::string_view body, const HttpPostOptions& options) {
    const CurlApi& curl = curlApi();
    if (!curl.error.empty()) return Error{"POST " + url + ": " + curl.error};
    if (easy_ == nullptr) easy_ = curl.easy_init();
    if (easy_ == nullptr) return Error{"POST " + url + ": cannot create an HTTP client"};
    CURL* c = easy_;
    // Every option goes back to its default when the request ends, whatever its outcome, so that
    // nothing of this request (nor a pointer into this frame) carries over to the next; the open
    // connections, the resolved names and the TLS sessions stay.
    struct Reset {
        const CurlApi& curl;
        CURL* c;
        ~Reset() { curl.easy_reset(c); }
    } reset{curl, c};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&headers, &curl](const std::string& h) {
        curl_slist* next = curl.slist_append(headers.get(), h.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    addHeader("Content-Type: " + contentType);
    addHeader("Expect:");  // send the body at once instead of waiting for "100 Continue"
    for (const auto& h : options.headers)
        addHeader(h);

    Sink sink;
    sink.limit = options.bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {};
    static const char kEmpty[] = "";

    curl.easy_setopt(c, CURLOPT_URL, url.c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_POST, 1L);
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = envValue("SSL_CERT_FILE")) curl.easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = envValue("SSL_CERT_DIR")) curl.easy_setopt(c, CURLOPT_CAPATH, dir);
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // called from several threads
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    std::string retryAfter;
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, &retryAfter);
    AddressGate gate{&options.checkAddress, {}};
    if (options.checkAddress) {
        curl.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
        curl.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &gate);
    }

    CURLcode rc = curl.easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
        // A host none of whose addresses was allowed fails to connect: its refusal is the reason.
        const bool refused = rc == CURLE_COULDNT_CONNECT && !gate.refused.empty();
        std::string reason = refused             ? gate.refused
                             : errbuf[0] != '\0' ? errbuf
                                                 : curl.easy_strerror(rc);
        return Error{"POST " + url + ": " + reason};
    }
    HttpResponse res;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    res.body = std::move(sink.body);
    res.retryAfter = std::move(retryAfter);
    return res;
}

}  // namespace ostrel
