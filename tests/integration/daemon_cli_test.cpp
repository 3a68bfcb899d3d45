#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "daemon/platform/base/encoding.h"
#include "tests/integration/daemon_fixture.h"

namespace ostrel::test {
namespace {

TEST(DaemonCommandLine, ExitStatusesOfHelpAndBadFlags) {
    TestEnv env;
    struct Case {
        std::vector<std::string> args;
        int status;
        // Expected in standard output for help (status 0), in standard error for a problem.
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"-h"}, 0, "Usage of "},
        {{"-help"}, 0, "-listen string"},
        {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"--listen"}, 2, "flag needs an argument: -listen"},
        {{"pair", "--bogus"}, 2, "Usage of pair:"},
        {{"pair", "-h"}, 0, "print {\"link\",\"room\",\"url\"} instead of a QR code"},
        // An argument left after the flags stops the command instead of dropping every flag
        // after it: a machine name with a space that a service manager split in two, a stray
        // word, a command word in the wrong case, anything after "--".
        {{"--listen", "127.0.0.1:0", "--name", "My", "Laptop", "--relay", "ws://127.0.0.1:9"},
         2,
         "unexpected argument: Laptop\nostrel-daemon runs the daemon, or one of its commands:\n"},
        {{"--listen", "127.0.0.1:0", "stray"}, 2, "unexpected argument: stray\n"},
        {{"Pair", "--listen", "127.0.0.1:0"}, 2, "unexpected argument: Pair\n"},
        {{"--listen", "127.0.0.1:0", "--", "x"}, 2, "unexpected argument: x\n"},
        {{"pair", "--name", "My", "Laptop", "--json"},
         2,
         "unexpected argument: Laptop\nUsage of pair:"},
        {{"pair", "--json", "extra"}, 2, "unexpected argument: extra\n"},
        {{"install-hooks", "extra"}, 2, "unexpected argument: extra\nUsage of install-hooks:"},
        // The daemon's help lists its commands; a relay that is not a WebSocket address is a
        // command-line error at start, for the daemon and for pair.
        {{"--help"}, 0, "  ostrel-daemon pair [flags]  "},
        {{"--help"}, 0, "  ostrel-daemon install-hooks [flags]  "},
        {{"--relay", "http://x"}, 2, "invalid value \"http://x\" for flag -relay: not a ws://"},
        {{"--relay", "127.0.0.1:9800"}, 2, "for flag -relay: not a ws:// or wss:// URL\nostrel"},
        {{"--relay", "ws://"}, 2, "for flag -relay: not a ws:// or wss:// URL"},
        {{"pair", "--relay", "http://x"},
         2,
         "for flag -relay: not a ws:// or wss:// URL\nUsage of pair:"},
        {{"pair", "--json", "--relay", "ostrel://pair"}, 2, "for flag -relay: not a ws://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ChildProcess p(binPath("ostrel-daemon"), c.args, env.root());
        EXPECT_EQ(p.wait(), c.status);
        const std::string& said = c.status == 0 ? p.out() : p.err();
        EXPECT_NE(said.find(c.text), std::string::npos) << said;
        EXPECT_EQ(c.status == 0 ? p.err() : p.out(), "");
    }
    // None of them got as far as writing anything.
    EXPECT_FALSE(std::filesystem::exists(env.home() + "/.claude"));
    EXPECT_FALSE(std::filesystem::exists(env.stateDir() + "/pairing"));
}

// Help, however it is asked for, is the answer a program was asked for: on standard output with
// status 0 and nothing on standard error, for every program and command. install-hooks lists its
// own flag only, not the daemon's that it takes and ignores.
TEST(ProgramsCommandLine, HelpGoesToStandardOutput) {
    TestEnv env;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string text;                 // in standard output
        std::vector<std::string> absent;  // not in it
    };
    const std::vector<Case> cases = {
        {"ostrel-daemon", {"--help"}, "Usage of ", {}},
        {"ostrel-daemon", {"-h"}, "  -relay string", {}},
        {"ostrel-daemon", {"pair", "--help"}, "Usage of pair:", {}},
        {"ostrel-daemon",
         {"install-hooks", "--help"},
         "Usage of install-hooks:\n  -listen string\n",
         {"-session", "-cmd", "-name", "-token", "-relay"}},
        {"ostrel-daemon", {"install-hooks", "-h"}, "the hook command posts to this port", {}},
        {"ostrel-relay", {"--help"}, "Usage of ", {}},
        {"ostrel-relay", {"-h"}, "  -listen string", {}},
        {"ostrel-phone", {"--help"}, "  attach [TARGET]", {}},
        {"ostrel-phone", {"-h"}, "  pair LINK", {}},
        {"ostrel-phone", {"help"}, "  list [--json]", {}},
        {"ostrel-phone", {"attach", "--help"}, "  -linger string", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
        ChildProcess p(binPath(c.program), c.args, env.root());
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(p.out().find(c.text), std::string::npos) << p.out();
        for (const auto& a : c.absent)
            EXPECT_EQ(p.out().find(a), std::string::npos) << a << "\n" << p.out();
        EXPECT_EQ(p.err(), "");
    }
    // Help wrote nothing: install-hooks did not install.
    EXPECT_FALSE(std::filesystem::exists(env.home() + "/.claude"));
}

TEST(DaemonCommandLine, TmuxMissingAtStartIsFatal) {
    TestEnv env;
    ChildProcess p(binPath("ostrel-daemon"), {"--listen", "127.0.0.1:0"}, env.root(),
                   {"PATH=/nonexistent"});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(std::regex_search(
        p.err(),
        std::regex(
            R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tmux not found on PATH or in ~/\.local/bin\n$)")))
        << p.err();
}

TEST(DaemonCommandLine, GeneratedTokenIsStoredAndNeverLogged) {
    DaemonFixture f;
    f.token.clear();
    ChildProcess p(binPath("ostrel-daemon"),
                   {"--listen", "127.0.0.1:" + std::to_string(f.port), "--cmd", "sh"},
                   f.env.root());
    ASSERT_TRUE(p.waitForErr("listening on"));
    std::string token = std::string(trimSpace(slurp(f.env.stateDir() + "/token")));
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(p.err().find(token), std::string::npos);
}

TEST(DaemonCommandLine, GivenTokenTouchesNoStateFile) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    EXPECT_FALSE(std::filesystem::exists(f.env.stateDir() + "/token"));
    EXPECT_NE(f.daemon->err().find("ostrel-daemon \"testbox\" listening on 127.0.0.1:" +
                                   std::to_string(f.port) + " (session \"ostrel\", cmd \"sh\")"),
              std::string::npos)
        << f.daemon->err();
}

TEST(DaemonCommandLine, PortInUseEndsWithTheListenerError) {
    TestEnv env;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ChildProcess p(binPath("ostrel-daemon"), {"--listen", listen, "--token", "t"}, env.root());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("listen tcp " + listen + ": bind: Address already in use"),
              std::string::npos)
        << p.err();
    ::close(fd);
}

TEST(DaemonHttp, HealthForAnyMethodAndExactPathsOnly) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    const std::string health =
        "{\"app\":\"ostrel-daemon\",\"name\":\"testbox\",\"session\":\"ostrel\"}\n";
    for (std::string method : {"GET", "POST", "DELETE", "PUT"}) {
        EXPECT_EQ(f.curl({"-X", method, f.url("/health")}), health + "\n200") << method;
    }
    EXPECT_EQ(f.curl({"-I", f.url("/health")}).substr(0, 15), "HTTP/1.1 200 OK");
    for (std::string path : {"/health/", "/ws/x", "/", "/healthz", "/hook/"}) {
        EXPECT_EQ(f.curl({f.url(path)}).substr(f.curl({f.url(path)}).size() - 3), "404") << path;
    }
}

TEST(DaemonHttp, KeepsConnectionsAliveForHttp11Clients) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    // curl prints the number of new connections per transfer: the second reuses the first's.
    auto w = runCapture("/usr/bin/curl", {"-s", "-o", "/dev/null", "-o", "/dev/null", "-w",
                                          "%{num_connects}\n", f.url("/health"), f.url("/ws/x")});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->output, "1\n0\n");
}

TEST(DaemonHttp, UnfinishedHeaderIsCutOffAfterItsTimeLimit) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(f.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // The daemon closes the connection (end of stream), well before the 20-second guard.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
}

TEST(DaemonHttp, TokenOnlyFromTheQuery) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    const std::string ws = f.url("/ws");
    EXPECT_EQ(f.curl({"-H", "Authorization: Bearer " + f.token, ws}), "unauthorized\n\n401");
    EXPECT_EQ(f.curl({"-H", "Cookie: token=" + f.token, ws}), "unauthorized\n\n401");
    EXPECT_EQ(f.curl({f.url("/ws?token=" + f.token + "x")}), "unauthorized\n\n401");
    EXPECT_NE(f.daemon->err().find("rejected 127.0.0.1:"), std::string::npos);
    EXPECT_NE(f.daemon->err().find(": bad or missing token"), std::string::npos);
    // No tmux was started for any of them.
    EXPECT_FALSE(f.env.hasSession("ostrel"));
    // The right token without a WebSocket handshake is refused by the WebSocket layer.
    EXPECT_EQ(f.curl({f.url("/ws?token=" + f.token)})
                  .substr(f.curl({f.url("/ws?token=" + f.token)}).size() - 3),
              "400");
    EXPECT_TRUE(f.daemon->waitForErr("upgrade failed: "));
}

}  // namespace
}  // namespace ostrel::test
