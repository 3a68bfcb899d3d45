// Directory listings while entries come and go. This executable replaces readdir, lstat and
// fstatat with versions that can be told to report every entry's type as unknown (as some file
// systems do) and to answer ENOENT for one chosen name, as if that entry had been removed right
// after readdir returned it. Otherwise they forward to the C library. It is an executable of its
// own so that the replacements reach no other test.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/os/fs.h"
#include "tests/support/test_env.h"

namespace {

bool gUnknownTypes = false;  // readdir reports DT_UNKNOWN for every entry
std::string gVanished;       // lstat and fstatat answer ENOENT for this name ("" for none)

bool vanished(const char* path) {
    if (gVanished.empty()) return false;
    std::string_view p = path;
    if (p.size() < gVanished.size()) return false;
    std::string_view base = p.substr(p.size() - gVanished.size());
    return base == gVanished && (p.size() == base.size() || p[p.size() - base.size() - 1] == '/');
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

struct dirent* readdir(DIR* dir) {
    static auto real = next<struct dirent* (*)(DIR*)>("readdir");
    struct dirent* e = real(dir);
    if (e != nullptr && gUnknownTypes) e->d_type = DT_UNKNOWN;
    return e;
}

int lstat(const char* __restrict path, struct stat* __restrict st) __THROW {
    static auto real = next<int (*)(const char*, struct stat*)>("lstat");
    if (vanished(path)) {
        errno = ENOENT;
        return -1;
    }
    return real(path, st);
}

int fstatat(int dirfd, const char* __restrict path, struct stat* __restrict st, int flags) __THROW {
    static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    if (vanished(path)) {
        errno = ENOENT;
        return -1;
    }
    return real(dirfd, path, st, flags);
}

}  // extern "C"

namespace ostrel {
namespace {

class FsListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = env.root() + "/listed";
        ASSERT_TRUE(mkdirAll(dir + "/sub", 0700).ok());
        for (const char* name : {"a", "gone", "z"})
            test::spit(dir + "/" + name, "x");
        ASSERT_EQ(::symlink("sub", (dir + "/link").c_str()), 0);
    }
    void TearDown() override {
        gUnknownTypes = false;
        gVanished.clear();
    }

    test::TestEnv env;
    std::string dir;
};

TEST_F(FsListingTest, EntryRemovedDuringListDirIsLeftOutAndTheListingSucceeds) {
    struct Case {
        const char* name;
        bool unknownTypes;
        std::string vanished;
        std::vector<std::string> want;  // name, then "/" for a directory
    };
    const std::vector<Case> cases = {
        {"types from readdir", false, "", {"a", "gone", "link", "sub/", "z"}},
        {"types from lstat", true, "", {"a", "gone", "link", "sub/", "z"}},
        {"an entry vanishes before its lstat", true, "gone", {"a", "link", "sub/", "z"}},
        {"the directory vanishes before its lstat", true, "sub", {"a", "gone", "link", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gUnknownTypes = c.unknownTypes;
        gVanished = c.vanished;
        auto entries = listDir(dir);
        gUnknownTypes = false;
        gVanished.clear();
        ASSERT_TRUE(entries.ok()) << entries.message();
        std::vector<std::string> got;
        for (const auto& e : *entries)
            got.push_back(e.name + (e.isDir ? "/" : ""));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(FsListingTest, ListDirInfoCountsOnlyItsOwnFailure) {
    struct Case {
        const char* name;
        std::string vanished;
        bool wantSetsErrno;  // `want` leaves errno set, as any call it makes may
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"nothing vanishes", "", false, {"a", "gone", "link", "sub", "z"}},
        {"an entry vanishes before its fstatat", "gone", false, {"a", "link", "sub", "z"}},
        {"want leaves errno set", "", true, {"a", "gone", "link", "sub", "z"}},
        {"both", "z", true, {"a", "gone", "link", "sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gUnknownTypes = true;
        gVanished = c.vanished;
        auto entries = listDirInfo(dir, [&](std::string_view) {
            if (c.wantSetsErrno) errno = EIO;
            return true;
        });
        // Names refused by `want` after it touched errno.
        auto none = listDirInfo(dir, [&](std::string_view) {
            if (c.wantSetsErrno) errno = EIO;
            return false;
        });
        gUnknownTypes = false;
        gVanished.clear();
        ASSERT_TRUE(entries.ok()) << entries.message();
        std::vector<std::string> got;
        for (const auto& e : *entries)
            got.push_back(e.name);
        EXPECT_EQ(got, c.want);
        ASSERT_TRUE(none.ok()) << none.message();
        EXPECT_TRUE(none->empty());
    }
}

TEST_F(FsListingTest, MissingDirectoryIsStillAnError) {
    gUnknownTypes = true;
    EXPECT_FALSE(listDir(dir + "/missing").ok());
    EXPECT_FALSE(listDirInfo(dir + "/missing", [](std::string_view) { return true; }).ok());
}

}  // namespace
}  // namespace ostrel
