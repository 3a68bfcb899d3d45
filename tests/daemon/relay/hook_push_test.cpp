// A notification's whole road: the installed hook command run through sh as the assistant runs
// it, the daemon's /hook on 127.0.0.1:8787, a push signed with the key from the relay's
// challenge, accepted by the real ostrel-relay.
#include <gtest/gtest.h>

#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

TEST(HookPush, InstalledHookCommandReachesTheRelayAsASignedPush) {
    if (!portFree(8787)) {
        GTEST_SKIP() << "127.0.0.1:8787 is in use by another program; the installed hook command "
                        "can only reach that address";
    }
    RelayRoad road;
    road.daemonPort = 8787;
    const std::string pushLog = road.env.root() + "/push.log";
    ASSERT_TRUE(road.relay.start({"--push-log", pushLog}));
    ASSERT_TRUE(road.startDaemon());

    // A paired phone registers its device.
    {
        ChildProcess pair(binPath("ostrel-daemon"),
                          {"pair", "--json", "--relay", road.relay.url(), "--name", "testbox"},
                          road.env.root());
        ASSERT_EQ(pair.wait(), 0);
    }
    TestPhone phone;
    ASSERT_TRUE(phone.connect(road));
    ASSERT_TRUE(phone.pair(road));
    ASSERT_TRUE(phone.handshake(road));
    phone.sendInner(0x02, "device-token-1");
    ASSERT_TRUE(road.daemon->waitForErr("registered push device device-t…"));

    // install-hooks writes the hook token that the daemon made at start-up; the connection
    // token ("tok", given by flag) stays out of the settings file.
    ChildProcess install(binPath("ostrel-daemon"), {"install-hooks"}, road.env.root());
    ASSERT_EQ(install.wait(30), 0) << install.err();
    const std::string settingsText = slurp(road.env.home() + "/.claude/settings.json");
    auto settings = jsonParse(settingsText);
    ASSERT_TRUE(settings.has_value());
    const std::string command = (*settings)["hooks"]["Stop"][0]["hooks"][0]["command"];
    EXPECT_EQ(settingsText.find("token=tok'"), std::string::npos) << command;
    const std::string hookToken(trimSpace(slurp(road.env.stateDir() + "/hook-token")));
    EXPECT_NE(command.find("token=" + hookToken + "'"), std::string::npos) << command;

    ChildProcess hook(
        "/bin/sh", {"-c", command}, road.env.root(), {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"},
        R"({"hook_event_name":"Stop","cwd":"/Users/ana/app","transcript_path":"/x"})");
    EXPECT_EQ(hook.wait(30), 0);
    // The relay accepted the signature (it answers 202 only then) and recorded the push.
    EXPECT_TRUE(road.daemon->waitForErr("push sent: testbox"))
        << road.daemon->err() << road.relay.log();
    ASSERT_TRUE(eventually([&] { return !slurp(pushLog).empty(); }));
    const std::string line = slurp(pushLog);
    EXPECT_NE(line.find("Claude finished in app"), std::string::npos) << line;
    EXPECT_NE(line.find("device-token-1"), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel::test
