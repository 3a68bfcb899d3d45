#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/daemon_fixture.h"
#include "tests/support/ws_client.h"

namespace ostrel::test {
namespace {

// The size the shell inside the session sees, by running stty in it. tmux keeps one row of the
// terminal for its status line, so the shell sees one row less than the terminal has.
bool shellSeesSize(WsClient& ws, int rows, int cols) {
    static int n = 0;
    std::string mark = "sz" + std::to_string(++n);
    ws.sendBinary("echo " + mark + ":$(stty size)\r");
    return ws.readUntil(mark + ":" + std::to_string(rows - 1) + " " + std::to_string(cols));
}

// Waits until the shell in the session runs commands.
bool shellReady(WsClient& ws, double seconds = 20) {
    ws.sendBinary("echo rdy-$((2+3))\r");
    return ws.readUntil("rdy-5", seconds);
}

TEST(WsBridge, AttachTypeResizeAndReattach) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    {
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget("cols=120&rows=40")));
        ASSERT_TRUE(f.daemon->waitForErr("attached to session \"ostrel\" (120x40)"));
        EXPECT_TRUE(shellSeesSize(ws, 40, 120));

        // Binary bytes reach the terminal unchanged; text messages never do.
        ws.sendText("echo TEXT$((6*7))LEAK\r");
        ws.sendBinary("X=persist$((40+2))\r");
        ws.sendBinary("echo typed-$((1+2))\r");
        EXPECT_TRUE(ws.readUntil("typed-3"));
        EXPECT_EQ(ws.received().find("TEXT42LEAK"), std::string::npos);

        // Only a complete, valid resize changes the size.
        ws.sendText(R"({"type":"resize","cols":100})");
        ws.sendText(R"({"type":"resize","cols":-1,"rows":30})");
        ws.sendText(R"({"type":"resize","cols":0,"rows":30})");
        ws.sendText(R"({"type":"other","cols":90,"rows":30})");
        ws.sendText("not json at all");
        EXPECT_TRUE(shellSeesSize(ws, 40, 120));
        ws.sendText(R"({"type":"resize","cols":90,"rows":30})");
        EXPECT_TRUE(shellSeesSize(ws, 30, 90));
    }
    // The client went away: its tmux client is killed and reaped, the session keeps running.
    ASSERT_TRUE(f.daemon->waitForErr("detached from session \"ostrel\""));
    EXPECT_TRUE(eventually([&] { return childrenOf(f.daemon->pid()).empty(); }));
    EXPECT_TRUE(f.env.hasSession("ostrel"));

    WsClient again;
    ASSERT_TRUE(again.connect(f.port, f.wsTarget()));
    again.sendBinary("echo got-$X\r");
    EXPECT_TRUE(again.readUntil("got-persist42"));
}

TEST(WsBridge, DefaultSizeForMissingOrUnusableQueryValues) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    for (std::string query : {"", "cols=0&rows=-3", "cols=abc&rows=", "cols=-1"}) {
        SCOPED_TRACE(query);
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget(query)));
        EXPECT_TRUE(shellSeesSize(ws, 24, 80));
        ws.close();
        ASSERT_TRUE(eventually([&] { return childrenOf(f.daemon->pid()).empty(); }));
    }
}

TEST(WsBridge, EndingTheShellClosesTheConnection) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(shellReady(ws));
    ws.sendBinary("exit\r");
    EXPECT_TRUE(ws.closedByPeer());
    EXPECT_TRUE(f.daemon->waitForErr("detached from session \"ostrel\""));
    EXPECT_TRUE(eventually([&] { return childrenOf(f.daemon->pid()).empty(); }));
}

TEST(WsBridge, TmuxMissingOrUnusableIsReportedToTheClient) {
    DaemonFixture f;
    // tmux only in ~/.local/bin, so that it can be taken away while the daemon runs.
    std::string local = f.env.home() + "/.local/bin";
    std::filesystem::create_directories(local);
    std::filesystem::create_symlink("/usr/bin/tmux", local + "/tmux");
    ASSERT_TRUE(f.start({}, {"PATH=/nonexistent"}));

    std::filesystem::remove(local + "/tmux");
    {
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
        auto m = ws.read();
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(m->binary);
        EXPECT_EQ(m->data, "ostrel: tmux not found on PATH or in ~/.local/bin\r\n");
        EXPECT_TRUE(ws.closedByPeer());
    }
    // A file that exists but cannot be run.
    std::ofstream(local + "/tmux") << "not a program\n";
    {
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
        auto m = ws.read();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data, "ostrel: failed to start tmux: fork/exec " + local +
                               "/tmux: Permission denied\r\n");
        EXPECT_TRUE(ws.closedByPeer());
    }
    EXPECT_EQ(f.daemon->err().find("attached to session"), std::string::npos);
}

TEST(WsBridge, TmuxServerDoesNotInheritTheListeningSocket) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    {
        WsClient ws;
        ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
        ASSERT_TRUE(shellReady(ws));
    }
    ASSERT_TRUE(f.daemon->waitForErr("detached from session"));
    f.daemon->kill();
    ASSERT_TRUE(f.env.hasSession("ostrel"));
    // The tmux server the daemon started still runs; the port must be free for a new daemon.
    ASSERT_TRUE(f.start());
}

TEST(WsBridge, SlowClientMakesTheDaemonReadSlowly) {
    DaemonFixture f;
    ASSERT_TRUE(f.start());
    WsClient ws;
    ASSERT_TRUE(ws.connect(f.port, f.wsTarget()));
    ASSERT_TRUE(shellReady(ws));
    // A terminal that prints without pause while the client reads nothing.
    long long start = bytesRead(f.daemon->pid());
    ws.sendBinary("yes 0123456789012345678901234567890123456789\r");
    ASSERT_TRUE(eventually([&] { return bytesRead(f.daemon->pid()) - start > 1024 * 1024; }, 30));
    // Once the socket's buffers are full the daemon stops reading the terminal: its read count
    // stands still instead of following the terminal's output.
    EXPECT_TRUE(eventually(
        [&] {
            long long before = bytesRead(f.daemon->pid());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return bytesRead(f.daemon->pid()) - before < 64 * 1024;
        },
        60));
    // Ctrl-C typed meanwhile still reaches the terminal, and the output resumes.
    ws.sendBinary("\x03");
    ws.clearReceived();
    // The output buffered while the client read nothing comes first.
    EXPECT_TRUE(shellReady(ws, 120));
}

}  // namespace
}  // namespace ostrel::test
