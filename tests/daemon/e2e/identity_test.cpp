// The identity file, the room name and the authorized phones, in an isolated home directory.
#include "daemon/e2e/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/os/fs.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::slurp;
using test::spit;

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class IdentityTest : public ::testing::Test {
  protected:
    test::TestEnv env;
    std::string file() const { return env.stateDir() + "/identity"; }
};

TEST_F(IdentityTest, CreatedOnceThenLoaded) {
    auto first = loadOrCreateIdentity();
    ASSERT_TRUE(first) << first.message();
    const std::string content = slurp(file());
    ASSERT_EQ(content.size(), 65u);
    EXPECT_EQ(content, hexLower(first->priv) + "\n");
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(env.stateDir()), 0700u);
    EXPECT_EQ(first->pub, *publicKeyOf(first->priv));
    EXPECT_EQ(identityPath(), file());

    auto second = loadOrCreateIdentity();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->priv, first->priv);
    EXPECT_EQ(second->pub, first->pub);
    EXPECT_EQ(slurp(file()), content);
    // No temporary file is left behind.
    auto entries = listDir(env.stateDir());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, "identity");
}

TEST_F(IdentityTest, UnreadableIdentityIsNeverReplaced) {
    ::mkdir(env.stateDir().c_str(), 0700);
    ::mkdir(file().c_str(), 0700);  // something that cannot be read as a file
    auto id = loadOrCreateIdentity();
    ASSERT_FALSE(id);
    EXPECT_NE(id.message().find(file()), std::string::npos) << id.message();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(IdentityTest, ToleratesCaseAndWhiteSpace) {
    const std::string hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    std::string upper = hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ::mkdir(env.stateDir().c_str(), 0700);
    for (const std::string& text : {hex + "\n", "  " + upper + "\r\n", "\t" + hex, hex}) {
        spit(file(), text);
        auto id = loadOrCreateIdentity();
        ASSERT_TRUE(id) << id.message();
        EXPECT_EQ(hexLower(id->priv), hex);
        EXPECT_EQ(hexLower(id->pub),
                  "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
        EXPECT_EQ(slurp(file()), text);  // read, never rewritten
    }
}

TEST_F(IdentityTest, CorruptFileIsReportedAndKept) {
    const std::string hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    ::mkdir(env.stateDir().c_str(), 0700);
    for (const std::string& text :
         {hex.substr(0, 62) + "\n", hex.substr(0, 63) + "g\n", hex + "00\n", std::string("\n"),
          hex.substr(0, 32) + " " + hex.substr(32) + "\n"}) {
        spit(file(), text);
        auto id = loadOrCreateIdentity();
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.message(), "corrupt identity file " + file());
        EXPECT_EQ(slurp(file()), text);
    }
}

TEST_F(IdentityTest, ConcurrentFirstCreationAgreesOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<Bytes> pubs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&pubs, i] {
            auto id = loadOrCreateIdentity();
            if (id) pubs[i] = id->pub;
        });
    }
    for (auto& t : threads)
        t.join();
    auto stored = loadOrCreateIdentity();
    ASSERT_TRUE(stored);
    for (const Bytes& pub : pubs)
        EXPECT_EQ(pub, stored->pub);
}

TEST(RoomID, TwentyTwoCharactersOfBase64url) {
    Bytes pub(32, 0);
    // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20.
    EXPECT_EQ(roomID(pub), base64url(*unhex("66687aadf862bd776c8fc18b8e9f8e20")));
    for (int i = 0; i < 50; ++i) {
        std::string room = roomID(newKeypair()->pub);
        EXPECT_EQ(room.size(), 22u);
        EXPECT_EQ(room.find_first_of("=+/"), std::string::npos);
    }
}

class AuthorizedTest : public ::testing::Test {
  protected:
    test::TestEnv env;
    std::string file() const { return env.stateDir() + "/authorized"; }
};

TEST_F(AuthorizedTest, AppendsOnceAndCreatesTheFile) {
    ASSERT_TRUE(loadAuthorized());
    EXPECT_TRUE(loadAuthorized()->empty());
    EXPECT_EQ(authorizedPath(), file());
    Bytes a(32, 0xA1), b(32, 0xB2);
    ASSERT_TRUE(addAuthorized(a));
    EXPECT_EQ(slurp(file()), base64url(a) + "\n");
    EXPECT_EQ(modeOf(file()), 0600u);
    ASSERT_TRUE(addAuthorized(a));  // already listed: nothing written
    ASSERT_TRUE(addAuthorized(b));
    EXPECT_EQ(slurp(file()), base64url(a) + "\n" + base64url(b) + "\n");
    EXPECT_EQ(*loadAuthorized(), (std::set<std::string>{base64url(a), base64url(b)}));
    EXPECT_EQ(base64url(a).size(), 43u);
}

TEST_F(AuthorizedTest, LoadingIsTolerant) {
    ::mkdir(env.stateDir().c_str(), 0700);
    spit(file(), "\n  key-one  \r\n\r\n\tkey-two\r\nkey-three");
    EXPECT_EQ(*loadAuthorized(), (std::set<std::string>{"key-one", "key-two", "key-three"}));
    // A line edited by hand still counts as written, and a known key is not appended again.
    Bytes a(32, 0xA1);
    spit(file(), " " + base64url(a) + "\r\n");
    ASSERT_TRUE(addAuthorized(a));
    EXPECT_EQ(slurp(file()), " " + base64url(a) + "\r\n");
}

// A file that is there but cannot be read is an error for reading and for appending, never a
// list without phones; the cache says the same and recovers once the file reads again.
TEST_F(AuthorizedTest, UnreadableFileIsAnErrorNotAnEmptyList) {
    ::mkdir(env.stateDir().c_str(), 0700);
    ::mkdir(file().c_str(), 0700);  // a directory where the file should be
    auto keys = loadAuthorized();
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.message().find(file()), std::string::npos) << keys.message();
    Status st = addAuthorized(Bytes(32, 1));
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find(file()), std::string::npos) << st.message();

    AuthorizedKeys cache;
    EXPECT_FALSE(cache.contains("key-one"));
    ::rmdir(file().c_str());
    spit(file(), "key-one\n");
    auto known = cache.contains("key-one");
    ASSERT_TRUE(known) << known.message();
    EXPECT_TRUE(*known);
}

// The cache follows the file: a key paired later (the file replaced), a key removed by hand
// (the file rewritten in place), the file deleted.
TEST_F(AuthorizedTest, CacheFollowsTheFile) {
    AuthorizedKeys cache;
    Bytes a(32, 0xA1), b(32, 0xB2);
    EXPECT_FALSE(*cache.contains(base64url(a)));  // no file: nobody paired
    ASSERT_TRUE(addAuthorized(a));
    EXPECT_TRUE(*cache.contains(base64url(a)));
    EXPECT_FALSE(*cache.contains(base64url(b)));
    ASSERT_TRUE(addAuthorized(b));
    EXPECT_TRUE(*cache.contains(base64url(b)));
    spit(file(), base64url(b) + "\n");  // same inode, new size
    EXPECT_FALSE(*cache.contains(base64url(a)));
    EXPECT_TRUE(*cache.contains(base64url(b)));
    ::unlink(file().c_str());
    EXPECT_FALSE(*cache.contains(base64url(b)));
}

}  // namespace
}  // namespace ostrel
