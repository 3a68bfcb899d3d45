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
#include "tests/support/health_listener.h"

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

using test::HealthListener;

TEST(ListenerFaults, PassingAcceptErrorsAreRetriedAndTheListenerGoesOn) {
    // (ECONNABORTED and EPROTO are retried inside Asio, which then waits for the next
    // connection: they cannot be shown with a connection that stays pending.)
    const int passing[] = {EMFILE,    ENFILE, ENOBUFS,      ENOMEM,     ENETDOWN,   ENOPROTOOPT,
                           EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
    HealthListener l;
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
    HealthListener l;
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
