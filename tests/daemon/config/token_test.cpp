#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "daemon/config/state_dir.h"
#include "daemon/platform/os/fs.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Token, CreatedOnFirstUseWithOwnerOnlyPermissions) {
    test::TestEnv env;
    auto token = loadOrCreateToken();
    ASSERT_TRUE(token.ok()) << token.message();
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{16}"))) << *token;
    EXPECT_EQ(test::slurp(env.stateDir() + "/token"), *token + "\n");
    EXPECT_EQ(modeOf(env.stateDir()), 0700u);
    EXPECT_EQ(modeOf(env.stateDir() + "/token"), 0600u);
    // Stored tokens are reused, never rotated.
    auto again = loadOrCreateToken();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *token);
}

TEST(Token, StoredTokenIsTrimmedAndTheFileLeftAlone) {
    test::TestEnv env;
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    const std::string content = "\n  my token with spaces inside \t\n\n";
    test::spit(env.stateDir() + "/token", content);
    auto token = loadOrCreateToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "my token with spaces inside");
    EXPECT_EQ(test::slurp(env.stateDir() + "/token"), content);
}

TEST(Token, WhiteSpaceOnlyFileIsReplaced) {
    test::TestEnv env;
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    test::spit(env.stateDir() + "/token", " \n\t \n");
    auto token = loadOrCreateToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 16u);
    EXPECT_EQ(test::slurp(env.stateDir() + "/token"), *token + "\n");
}

// A token file that is there but cannot be read is an error and stays as it is: a new token
// would lock out every client and every installed hook that carries the old one.
TEST(Token, UnreadableFileIsAnErrorAndNotReplaced) {
    struct Case {
        const char* file;
        Result<std::string> (*load)();
    };
    for (const Case& c :
         {Case{"token", loadOrCreateToken}, Case{"hook-token", loadOrCreateHookToken}}) {
        SCOPED_TRACE(c.file);
        test::TestEnv env;
        const std::string path = env.stateDir() + "/" + c.file;
        ASSERT_TRUE(mkdirAll(path, 0700).ok());  // a directory: open succeeds, read fails
        auto token = c.load();
        ASSERT_FALSE(token.ok());
        EXPECT_NE(token.message().find(path), std::string::npos) << token.message();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

TEST(Token, MissingHomeIsAnError) {
    test::TestEnv env;
    ::unsetenv("HOME");
    EXPECT_FALSE(loadOrCreateToken().ok());
    EXPECT_FALSE(ostrelDir().created.ok());
    EXPECT_EQ(ostrelDir().path, "");
}

TEST(TokenOK, OnlyTheFirstTokenQueryParameterCounts) {
    const std::string token = "0123456789abcdef";
    struct Case {
        std::string target;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/ws?token=0123456789abcdef", true},
        {"/ws?cols=1&token=0123456789abcdef&rows=2", true},
        {"/ws?token=0123456789abcdef&token=wrong", true},
        {"/ws?token=wrong&token=0123456789abcdef", false},
        {"/ws?token=0123456789abcdefX", false},
        {"/ws?token=0123456789abcde", false},
        {"/ws?token=", false},
        {"/ws?token", false},
        {"/ws", false},
        {"/ws?token=%30123456789abcdef", true},          // percent-decoded
        {"/ws?token=%zz&token=0123456789abcdef", true},  // an undecodable pair is skipped
        {"/ws?tok%65n=0123456789abcdef", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenOK(c.target, token), c.ok) << c.target;
    EXPECT_TRUE(tokenOK("/ws?token=a+b", "a b"));
    EXPECT_FALSE(tokenOK("/ws?token=", ""));
}

}  // namespace
}  // namespace ostrel
