// The pair-link request: the command's arguments and environment, its whole output read, and
// the JSON rules, with fake helpers and with the real ostrel-daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/menubar/menubar_fixture.h"

namespace ostrel::test {
namespace {

TEST(PairLink, OutputRules) {
    struct Case {
        QByteArray output;
        std::optional<QString> link;
        std::optional<DaemonError> error;  // nothing with no link: the parser's own error
    } cases[] = {
        {"{\"link\":\"ostrel://pair?p=abc\",\"room\":\"r\"}\n", QString("ostrel://pair?p=abc"), {}},
        {"{\"link\":\"\"}", QString(""), {}},
        {"{\"link\":5,\"room\":\"r\"}", {}, DaemonError::pairingFailed},
        {"{\"link\":\"x\",\"extra\":true}", {}, DaemonError::pairingFailed},
        {"{\"room\":\"r\"}", {}, DaemonError::pairingFailed},
        {"[\"ostrel://pair?p=abc\"]", {}, DaemonError::pairingFailed},
        {"", {}, {}},
        {"link: x\n", {}, {}},
        {"\"a string\"", {}, {}},
    };
    for (const auto& c : cases) {
        auto r = pairLinkFromOutput(c.output);
        EXPECT_EQ(r.link, c.link) << c.output.toStdString();
        EXPECT_EQ(r.daemonError, c.error) << c.output.toStdString();
        EXPECT_NE(r.ok(), !r.errorDescription.isEmpty()) << c.output.toStdString();
    }
    EXPECT_EQ(pairLinkFromOutput("[]").errorDescription, "Couldn't generate a pairing code.");
}

TEST(PairLink, MissingHelperFailsAtOnce) {
    MenubarEnv m;
    auto c = m.controller();
    auto r = pairLinkOf(c->requestPairLink());
    EXPECT_EQ(r.daemonError, DaemonError::missingHelper);
    EXPECT_EQ(r.errorDescription, "The bundled ostrel-daemon helper is missing from the app.");
}

TEST(PairLink, SixArgumentsTheSearchPathAndANonZeroExitStillYieldsTheLink) {
    MenubarEnv m;
    const std::string args = m.env.root() + "/args";
    m.fakeDaemon("for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + args +
                 "'; done\n"
                 "echo \"$PATH\" > '" +
                 args +
                 ".path'\n"
                 "echo 'some complaint' >&2\n"
                 "printf '{\"link\":\"ostrel://pair?p=x\",\"room\":\"r\"}\\n'\n"
                 "exit 3\n");
    auto c = m.controller();
    c->setRelayURL("ws://a b");
    c->setMachineName("My Box");
    auto r = pairLinkOf(c->requestPairLink());
    ASSERT_TRUE(r.ok()) << r.errorDescription.toStdString();
    EXPECT_EQ(*r.link, "ostrel://pair?p=x");
    EXPECT_EQ(slurp(args), "[pair][--json][--relay][ws://a b][--name][My Box]");
    EXPECT_EQ(slurp(args + ".path"), m.appDir + ":" + std::getenv("PATH") + "\n");
    // The request leaves the controller's own state alone.
    EXPECT_EQ(c->status(), Status::stopped);
    EXPECT_TRUE(c->recentLog().isEmpty());
}

TEST(PairLink, HelperOutputsThatFail) {
    struct Case {
        std::string script;
        std::optional<DaemonError> error;
    } cases[] = {
        {"printf '{\"link\":42}'\n", DaemonError::pairingFailed},
        {"printf '[1,2]'\n", DaemonError::pairingFailed},
        {"echo 'pair: cannot open state directory' >&2; exit 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        MenubarEnv m;
        m.fakeDaemon(c.script);
        auto r = pairLinkOf(m.controller()->requestPairLink());
        EXPECT_FALSE(r.ok()) << c.script;
        EXPECT_EQ(r.daemonError, c.error) << c.script;
        EXPECT_FALSE(r.errorDescription.isEmpty()) << c.script;
    }
}

TEST(PairLink, MoreOutputThanAPipeHoldsDoesNotHang) {
    MenubarEnv m;
    m.fakeDaemon(
        "printf '{\"link\":\"'\n"
        "head -c 1048576 /dev/zero | tr '\\000' a\n"
        "printf '\"}\\n'\n");
    auto r = pairLinkOf(m.controller()->requestPairLink());
    ASSERT_TRUE(r.ok()) << r.errorDescription.toStdString();
    EXPECT_EQ(r.link->size(), 1048576);
}

TEST(PairLink, ACommandThatDoesNotAnswerIsKilledAtTheTimeLimit) {
    MenubarEnv m;
    m.fakeDaemon("exec /bin/sleep 60\n");
    auto* request = new PairLinkRequest(q(m.daemonFile()), QProcessEnvironment::systemEnvironment(),
                                        "ws://127.0.0.1:9", "box", nullptr, 500);
    qint64 pid = 0;
    std::optional<PairLinkResult> result;
    QObject::connect(request, &PairLinkRequest::finished,
                     [&](const PairLinkResult& r) { result = r; });
    ASSERT_TRUE(spinUntil([&] { return (pid = request->processId()) > 0; }, 5));
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 10));
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(result->errorDescription, "The pair command did not answer within 0.5 s.");
    // Gone and reaped: a zombie would still count as there.
    EXPECT_TRUE(processGone(pid));
}

TEST(PairLink, TheRealDaemonOpensAWindowAndPrintsTheLink) {
    MenubarEnv m;
    std::filesystem::create_symlink(binPath("ostrel-daemon"), m.daemonFile());
    auto c = m.controller();
    c->setRelayURL("ws://127.0.0.1:9");
    c->setMachineName("testbox");
    auto r = pairLinkOf(c->requestPairLink());
    ASSERT_TRUE(r.ok()) << r.errorDescription.toStdString();
    EXPECT_TRUE(r.link->startsWith("ostrel://pair?p=")) << r.link->toStdString();
    EXPECT_TRUE(std::filesystem::exists(m.env.stateDir() + "/pairing"));
}

}  // namespace
}  // namespace ostrel::test
