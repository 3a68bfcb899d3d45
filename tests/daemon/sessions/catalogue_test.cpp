// The whole catalogue and the JSON form of its entries.
#include "daemon/sessions/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/config/settings.h"
#include "tests/daemon/sessions/sessions_fixture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono;

const std::string kDot = " \u00b7 ";
const std::string kNewEntryJson = R"({"id":"tmux:ostrel","kind":"new","title":"Ostrel session",)"
                                  R"j("detail":"the default session (creates it if needed)"})j";

std::string catalogueJson() {
    Json list = Json::array();
    for (const auto& item : listSessions())
        list.push_back(sessionItemJson(item));
    return jsonDump(list);
}

TEST(SessionItemJson, MembersInOrderAlwaysWrittenAndEscaped) {
    struct Case {
        sessionItem item;
        std::string want;
    };
    const Case cases[] = {
        {{"", "", "", ""}, R"({"id":"","kind":"","title":"","detail":""})"},
        {{"tmux:a<b>&c", "tmux", "a<b>&c", "1 window" + kDot + "attached"},
         R"({"id":"tmux:a\u003cb\u003e\u0026c","kind":"tmux","title":"a\u003cb\u003e\u0026c",)"
         "\"detail\":\"1 window \u00b7 attached\"}"},
        {{"resume:x:/p", "resume", "cut \xc3", "quote \" and \\ and \n"},
         "{\"id\":\"resume:x:/p\",\"kind\":\"resume\",\"title\":\"cut \xef\xbf\xbd\","
         "\"detail\":\"quote \\\" and \\\\ and \\n\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonDump(sessionItemJson(c.item)), c.want);
}

TEST(ListSessions, EmptyCatalogueIsExactlyTheNewEntry) {
    test::TestEnv env;
    // Without any tmux program.
    const std::string emptyBin = env.root() + "/empty-bin";
    std::filesystem::create_directories(emptyBin);
    {
        test::ScopedPath path(emptyBin, true);
        ASSERT_FALSE(tmuxPath().ok());
        EXPECT_EQ(catalogueJson(), "[" + kNewEntryJson + "]");
    }
    // With tmux but no server running, and an empty projects directory.
    std::filesystem::create_directories(env.home() + "/.claude/projects/-empty");
    EXPECT_EQ(catalogueJson(), "[" + kNewEntryJson + "]");
}

TEST(ListSessions, NewEntryThenTmuxWithoutTheDefaultThenTranscripts) {
    test::TestEnv env;
    for (const std::string name : {"beta", "ostrel", "alpha"}) {
        env.tmux({"new-session", "-d", "-s", name});
        ASSERT_TRUE(env.hasSession(name));
    }
    const auto now = system_clock::now();
    test::writeTranscript(env.home(), "-Users-ana-app", "older", test::userLine("first"),
                          now - hours(26));
    test::writeTranscript(env.home(), "-Users-ana-app", "newer",
                          test::cwdLine("/Users/ana/app") + test::userLine("second"),
                          now - minutes(7));

    const std::string tmuxDetail = "1 window" + kDot + "detached" + kDot + "just now";
    std::vector<std::string> want = {
        "new | tmux:ostrel | Ostrel session | the default session (creates it if needed)",
        "tmux | tmux:alpha | alpha | " + tmuxDetail,
        "tmux | tmux:beta | beta | " + tmuxDetail,
        "resume | resume:newer:/Users/ana/app | second | app" + kDot + "7m ago",
        "resume | resume:older:/Users/ana/app | first | app" + kDot + "1d ago",
    };
    EXPECT_EQ(test::describe(listSessions()), want);

    // Another default session: "ostrel" is now an ordinary tmux session and "alpha" is the new
    // entry.
    test::ScopedSettings s("alpha", "claude");
    auto items = listSessions();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(test::describe(items)[0],
              "new | tmux:alpha | Ostrel session | the default session (creates it if needed)");
    EXPECT_EQ(items[1].ID, "tmux:beta");
    EXPECT_EQ(items[2].ID, "tmux:ostrel");
}

}  // namespace
}  // namespace ostrel
