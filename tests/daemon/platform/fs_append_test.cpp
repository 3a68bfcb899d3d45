// appendFileAtomic: the file grows by whole appends only, keeps its permissions, and a path that
// cannot be read is refused and left alone. (A full disk is tried with the real daemon in
// tests/load/full_disk_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/platform/os/fs.h"
#include "tests/support/test_env.h"

namespace ostrel::test {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AppendFileAtomic, GrowsByWholeAppendsAndKeepsPermissions) {
    TestEnv env;
    const std::string path = env.root() + "/keys";
    ASSERT_TRUE(appendFileAtomic(path, "one\n", 0600).ok());
    EXPECT_EQ(slurp(path), "one\n");
    EXPECT_EQ(modeOf(path), 0600u);

    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(appendFileAtomic(path, "two\n", 0600).ok());
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    EXPECT_EQ(modeOf(path), 0640u) << "an existing file keeps its permissions";

    // A directory in the way cannot be read as a file: an error, and it stays a directory.
    const std::string dir = env.root() + "/taken";
    std::filesystem::create_directory(dir);
    Status st = appendFileAtomic(dir, "x\n", 0600);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // No temporary file is left beside either.
    for (const auto& e : std::filesystem::directory_iterator(env.root()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace ostrel::test
