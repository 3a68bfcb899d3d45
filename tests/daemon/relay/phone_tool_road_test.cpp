// The relay road as a user walks it: the pair link from `pair --json`, then ostrel-phone.
#include <gtest/gtest.h>

#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

TEST(PhoneToolRoad, PairListAttachAndLeave) {
    RelayRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon());
    const std::string state = road.env.root() + "/phone";
    auto phone = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--state", state});
        return std::make_unique<ChildProcess>(binPath("ostrel-phone"), args, road.env.root(),
                                              std::vector<std::string>{}, input);
    };

    ChildProcess pair(binPath("ostrel-daemon"),
                      {"pair", "--json", "--relay", road.relay.url(), "--name", "testbox"},
                      road.env.root());
    ASSERT_EQ(pair.wait(), 0);
    auto link = jsonParse(pair.out());
    ASSERT_TRUE(link.has_value()) << pair.out();
    EXPECT_EQ((*link)["room"], road.room());

    auto paired = phone({"pair", (*link)["link"].get<std::string>()});
    ASSERT_EQ(paired->wait(20), 0) << paired->err();
    EXPECT_NE(paired->out().find("paired with testbox"), std::string::npos) << paired->out();

    auto list = phone({"list", "--json"});
    ASSERT_EQ(list->wait(20), 0) << list->err();
    auto answer = jsonParse(list->out());
    ASSERT_TRUE(answer.has_value()) << list->out();
    EXPECT_EQ((*answer)["items"][0]["kind"], "new");

    // Input from a pipe: typed into the session, output back on standard output.
    auto attach = phone({"attach", "--cols", "120", "--rows", "40", "--linger", "3"},
                        "echo sz:$(stty size)\r");
    EXPECT_EQ(attach->wait(30), 0) << attach->err();
    EXPECT_NE(attach->out().find("sz:39 120"), std::string::npos) << attach->out();
    EXPECT_TRUE(road.daemon->waitForErr("attached tmux:ostrel (120x40)"));
    // The phone has gone: its terminal's process was killed and reaped.
    EXPECT_TRUE(eventually([&] { return childrenOf(road.daemon->pid()).empty(); }));
    EXPECT_TRUE(road.env.hasSession("ostrel"));
}

}  // namespace
}  // namespace ostrel::test
