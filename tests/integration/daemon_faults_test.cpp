// The daemon's local listener and terminals under the odd environments and requests it was found
// to mishandle: no locale, a tmux planted in the working directory, HEAD requests on a kept-alive
// connection, escaped paths and signed sizes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/integration/daemon_fixture.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {
namespace {

bool shellReady(WsClient& ws, double seconds = 20) {
    ws.sendBinary("echo rdy-$((2+3))\r");
    return ws.readUntil("rdy-5", seconds);
}

// Without LANG or LC_*, a tmux client re-encodes UTF-8 output (box drawing arrives as "ESC(0 q")
// unless the daemon makes it speak UTF-8.
TEST(DaemonFaults, NoLocaleKeepsTerminalOutputUtf8) {
    DaemonFixture f;
    f.bareEnvironment = true;
    ASSERT_TRUE(f.start());
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(shellReady(ws));
    ws.sendBinary("printf '\\342\\224\\200\\342\\224\\200 caf\\303\\251\\n'\r");
    EXPECT_TRUE(ws.readUntil("\u2500\u2500 caf\u00e9")) << ws.received();
    EXPECT_EQ(ws.received().find("\x1b(0"), std::string::npos);
}

// An empty or relative element of PATH would be searched from the working directory: a program
// called tmux planted there is never run, whatever the order of PATH.
TEST(DaemonFaults, TmuxInTheWorkingDirectoryIsNeverRun) {
    const std::string paths[] = {":/usr/bin:/bin", "/nonexistent::/usr/bin:/bin", ".:/usr/bin:/bin",
                                 "bin:/usr/bin:/bin"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        DaemonFixture f;
        const std::string work = f.env.root() + "/work", planted = f.env.root() + "/planted";
        std::filesystem::create_directories(work + "/bin");
        const std::string fake = "#!/bin/sh\ntouch '" + planted + "'\nexec /usr/bin/tmux \"$@\"\n";
        for (const std::string& at : {work + "/tmux", work + "/bin/tmux"}) {
            spit(at, fake);
            ::chmod(at.c_str(), 0755);
        }
        std::vector<std::string> args = {"-C",
                                         work,
                                         "PATH=" + path,
                                         "ENV=",
                                         binPath("ostrel-daemon"),
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(f.port),
                                         "--token",
                                         f.token,
                                         "--cmd",
                                         "sh"};
        f.daemon = std::make_unique<ChildProcess>("/usr/bin/env", args, f.env.root());
        ASSERT_TRUE(f.daemon->waitForErr("listening on")) << f.daemon->err();
        ASSERT_TRUE(f.waitForPort());
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
        EXPECT_TRUE(shellReady(ws));
        EXPECT_FALSE(std::filesystem::exists(planted));
    }
}

// Raw bytes over one connection: everything the daemon answers until it closes.
std::string talk(unsigned short port, const std::string& requests) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, requests.data(), requests.size()) == static_cast<ssize_t>(requests.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A HEAD answer is the header alone: a body would be read by a keep-alive client as the start
// of the next answer.
TEST(DaemonFaults, HeadAnswersCarryNoBody) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    const std::string health =
        "{\"app\":\"ostrel-daemon\",\"name\":\"testbox\",\"session\":\"ostrel\"}\n";
    struct Case {
        std::string path;
        std::string status;
        std::size_t getLength;
    };
    const Case cases[] = {
        {"/health", "200 OK", health.size()},
        {"/nowhere", "404 Not Found", std::string("404 page not found\n").size()},
        {"/ws", "401 Unauthorized", std::string("unauthorized\n").size()},
        {"/hook", "401 Unauthorized", std::string("unauthorized\n").size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string answer = talk(f.port, "HEAD " + c.path +
                                              " HTTP/1.1\r\nHost: x\r\n\r\n"
                                              "GET /health HTTP/1.1\r\nHost: x\r\n"
                                              "Connection: close\r\n\r\n");
        auto headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << answer;
        const std::string head = answer.substr(0, headEnd + 4);
        EXPECT_EQ(head.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status);
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.getLength) + "\r\n"),
                  std::string::npos)
            << head;
        // Right after the header comes the second answer, whole.
        const std::string rest = answer.substr(headEnd + 4);
        EXPECT_EQ(rest.substr(0, 15), "HTTP/1.1 200 OK") << rest;
        EXPECT_TRUE(rest.ends_with("\r\n\r\n" + health)) << rest;
    }
}

// Routes match the decoded path, and a size may carry a "+" sign.
TEST(DaemonFaults, EscapedPathsAndSignedSizes) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    const std::string health =
        "{\"app\":\"ostrel-daemon\",\"name\":\"testbox\",\"session\":\"ostrel\"}\n";
    EXPECT_EQ(f.curl({f.url("/%68ealth")}), health + "\n200");
    EXPECT_EQ(f.curl({f.url("/%68%65%61%6C%74%68")}), health + "\n200");
    EXPECT_EQ(f.curl({f.url("/health%2F")}), "404 page not found\n\n404");
    EXPECT_EQ(f.curl({"--path-as-is", f.url("/%zzhealth")}), "400 Bad Request\n400");

    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, "/%77s?token=" + f.token + "&cols=%2B120&rows=%2B40"));
    ASSERT_TRUE(f.daemon->waitForErr("attached to session \"ostrel\" (120x40)"));
}

// A hook installed with a token that is no longer valid posts on every event and is refused each
// time: the refusals show in the log, one line a minute at most, whatever their number.
TEST(DaemonFaults, RefusedHooksAreLoggedOnceAMinute) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    for (int i = 0; i < 5; ++i) {
        std::string answer = f.curl({"-X", "POST", "--data", "{}", f.url("/hook?token=stale")});
        EXPECT_EQ(answer.substr(answer.size() - 3), "401") << answer;
    }
    const std::string log = f.daemon->err();
    const std::string line = "rejected /hook from 127.0.0.1:";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find(": bad or missing token\n", first), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::test
