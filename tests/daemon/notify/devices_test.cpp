#include "daemon/notify/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "daemon/platform/os/fs.h"
#include "tests/daemon/notify/log_capture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::LogCapture;
using test::TestEnv;

TEST(Devices, PathIsInTheStateDirectory) {
    TestEnv env;
    EXPECT_EQ(devicesPath(), env.stateDir() + "/devices");
}

TEST(Devices, LoadSkipsBlankLinesAndLineEndings) {
    TestEnv env;
    EXPECT_TRUE(loadDeviceTokens().empty());  // no file
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    struct Case {
        std::string content;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\r\n  \n", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n  a  \n\n\tb\r\n\r\nc", {"a", "b", "c"}},
        {"a\na\n", {"a", "a"}},
    };
    for (const auto& c : cases) {
        test::spit(devicesPath(), c.content);
        EXPECT_EQ(loadDeviceTokens(), c.tokens) << c.content;
    }
}

TEST(Devices, AddStoresEachTokenOnceAndLogsItsStart) {
    TestEnv env;
    LogCapture log(env.root());
    for (const char* t : {"abcde", "  abcde  ", "abcde\r\n", "", "   ", "0123456789abcdef",
                          "0123456789abcdef", "\t0123456789abcdef"}) {
        EXPECT_TRUE(addDeviceToken(t).ok()) << t;
    }
    EXPECT_EQ(test::slurp(devicesPath()), "abcde\n0123456789abcdef\n");
    EXPECT_EQ(log.messages(), "registered push device abcde…\nregistered push device 01234567…\n");
    struct stat st {};
    ASSERT_EQ(::stat(devicesPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A token that differs only in case is another token.
    EXPECT_TRUE(addDeviceToken("ABCDE").ok());
    EXPECT_EQ(loadDeviceTokens(), (std::vector<std::string>{"abcde", "0123456789abcdef", "ABCDE"}));
}

TEST(Devices, AddKeepsExistingLinesOfAnEditedFile) {
    TestEnv env;
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    test::spit(devicesPath(), "old-1\r\n\n old-2 \n");
    EXPECT_TRUE(addDeviceToken("old-2").ok());
    EXPECT_TRUE(addDeviceToken("new").ok());
    EXPECT_EQ(loadDeviceTokens(), (std::vector<std::string>{"old-1", "old-2", "new"}));
}

TEST(Devices, AddReportsAFileThatCannotBeWritten) {
    TestEnv env;
    ASSERT_TRUE(mkdirAll(devicesPath(), 0700).ok());  // a directory where the file belongs
    LogCapture log(env.root());
    Status st = addDeviceToken("token-1");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(devicesPath()), std::string::npos) << st.message();
    EXPECT_EQ(log.text(), "");
}

TEST(Devices, ConcurrentRegistrationsKeepEveryLineWhole) {
    TestEnv env;
    LogCapture log(env.root());
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                (void)addDeviceToken("device-" + std::to_string(t) + "-" + std::to_string(i) +
                                     std::string(200, 'x'));
                loadDeviceTokens();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto tokens = loadDeviceTokens();
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> unique(tokens.begin(), tokens.end());
    EXPECT_EQ(unique.size(), tokens.size());
    for (const auto& t : tokens) {
        EXPECT_EQ(t.rfind("device-", 0), 0u) << t;
        EXPECT_EQ(t.size() - t.find('x'), 200u) << t;
    }
}

}  // namespace
}  // namespace ostrel
