// Faults of the operating system that cannot be made from outside on demand: accept failing with
// the errors Linux reports for pending connections, and a name lookup that does not answer. This
// test program puts its own accept and getaddrinfo in front of the C library's; they fail or stall
// while a test asks them to and hand everything else to the real functions.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "daemon/platform/net/http_server.h"
#include "daemon/platform/net/ws_dial.h"

namespace {
std::atomic<int> gAcceptErrno{0};
std::atomic<int> gAcceptFailures{0};
// A lookup of this name waits, then fails; the flag says whether that wait is over.
constexpr const char* kSlowName = "slow-lookup.test";
std::atomic<bool> gSlowLookupOver{false};
}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    using Fn = int (*)(int, sockaddr*, socklen_t*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "accept"));
    if (gAcceptFailures.load() > 0) {
        --gAcceptFailures;
        errno = gAcceptErrno.load();
        return -1;
    }
    return real(fd, addr, len);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, kSlowName) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        gSlowLookupOver = true;
        return EAI_NONAME;
    }
    return real(node, service, hints, res);
}

namespace ostrel {
namespace {

namespace asio = boost::asio;

// A listener with one route, served on a thread of its own.
struct Listener {
    asio::io_context io;
    HttpServer server{io, {{"/health", [](HttpExchange& ex) -> asio::awaitable<void> {
                                co_await ex.respond(http::status::ok, "text/plain", "ok\n");
                            }}}};
    std::future<Status> served;
    std::thread thread;

    Listener() {
        EXPECT_TRUE(server.listen("127.0.0.1:0").ok());
        served = asio::co_spawn(io, server.serve(), asio::use_future);
        thread = std::thread([this] { io.run(); });
    }
    ~Listener() {
        io.stop();
        thread.join();
    }

    // Opens a connection and leaves at once, which wakes the accept.
    void knock() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback();
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
    }

    sockaddr_in loopback() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port());
        return addr;
    }

    // One GET /health on a fresh connection; the whole answer, or "" when none comes in time.
    std::string get() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback();
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                char buf[1024];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    answer.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        return answer;
    }
};

TEST(ListenerFaults, PassingAcceptErrorsAreRetriedAndTheListenerGoesOn) {
    // (ECONNABORTED and EPROTO are retried inside Asio, which then waits for the next
    // connection: they cannot be shown with a connection that stays pending.)
    const int passing[] = {EMFILE,    ENFILE, ENOBUFS,      ENOMEM,     ENETDOWN,   ENOPROTOOPT,
                           EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
    Listener l;
    for (int err : passing) {
        SCOPED_TRACE(std::strerror(err));
        // A few failures in a row: each is followed by a longer pause (5, 10, 20 ms).
        gAcceptErrno = err;
        gAcceptFailures = 3;
        std::string answer = l.get();
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(gAcceptFailures.load(), 0);
        ASSERT_EQ(l.served.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the listener ended";
    }
}

TEST(ListenerFaults, OtherAcceptErrorsEndTheListenerWithTheirReason) {
    Listener l;
    gAcceptErrno = EINVAL;
    gAcceptFailures = 1;
    l.knock();
    ASSERT_EQ(l.served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status st = l.served.get();
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "accept: Invalid argument");
}

// The relay dial's time limit covers the name lookup: a lookup that does not answer ends the dial
// at the limit, while the lookup itself is still waiting.
TEST(DialFaults, TimeLimitCoversTheNameLookup) {
    asio::io_context io;
    struct Outcome {
        bool ok = true;
        std::string message;
        bool lookupOver = true;  // whether the lookup had ended when the dial did
    };
    auto dial = [&]() -> asio::awaitable<Outcome> {
        auto result = co_await wsDial(std::string("ws://") + kSlowName + ":9/room",
                                      std::chrono::milliseconds(300));
        co_return Outcome{result.ok(), result.ok() ? "" : result.message(), gSlowLookupOver.load()};
    };
    auto dialed = asio::co_spawn(io, dial, asio::use_future);
    std::thread runner([&] { io.run(); });
    ASSERT_EQ(dialed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Outcome outcome = dialed.get();
    runner.join();
    EXPECT_FALSE(outcome.lookupOver) << "the dial waited for the whole lookup";
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, std::string("dial tcp ") + kSlowName + ":9: i/o timeout");
}

}  // namespace
}  // namespace ostrel
