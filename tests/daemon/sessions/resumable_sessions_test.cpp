// "resume" entries from a transcript tree built by the test, with explicit modification times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "daemon/sessions/catalogue.h"
#include "tests/daemon/sessions/sessions_fixture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono;
using test::Clock;
using test::cwdLine;
using test::userLine;
using test::writeTranscript;

const std::string kDot = " \u00b7 ";

TEST(ResumableSessions, FifteenTranscriptsGiveTheTwelveNewestFirst) {
    test::TestEnv env;
    const auto now = Clock::now();
    // Spread over two projects, written in an order unrelated to their times.
    std::vector<std::string> newestFirst;
    for (int i = 0; i < 15; ++i)
        newestFirst.push_back("conv-" + std::to_string(i));
    for (int i = 14; i >= 0; --i) {
        std::string project = i % 2 == 0 ? "-home-ana-even" : "-home-ana-odd";
        std::string cwd = i % 2 == 0 ? "/home/ana/even" : "/home/ana/odd";
        writeTranscript(env.home(), project, newestFirst[i],
                        cwdLine(cwd) + userLine("question " + std::to_string(i)),
                        now - hours(2) - minutes(i));
    }
    auto items = listResumableSessions(12);
    ASSERT_EQ(items.size(), 12u) << ::testing::PrintToString(test::describe(items));
    for (int i = 0; i < 12; ++i) {
        std::string cwd = i % 2 == 0 ? "/home/ana/even" : "/home/ana/odd";
        std::string base = i % 2 == 0 ? "even" : "odd";
        EXPECT_EQ(items[i].ID, "resume:" + newestFirst[i] + ":" + cwd);
        EXPECT_EQ(items[i].Kind, "resume");
        EXPECT_EQ(items[i].Title, "question " + std::to_string(i));
        EXPECT_EQ(items[i].Detail, base + kDot + "2h ago");
    }
    EXPECT_EQ(listResumableSessions(100).size(), 15u);
    EXPECT_TRUE(listResumableSessions(0).empty());
}

TEST(ResumableSessions, DetailsFromDirectoryNameAndAges) {
    test::TestEnv env;
    const auto now = Clock::now();
    struct Case {
        const char* name;
        std::string project, content;
        Clock::duration age;
        std::string wantID, wantTitle, wantDetail;
    };
    const Case cases[] = {
        {"cwd missing: path from the directory name, title from its base name", "-Users-ana-app",
         userLine("<command-name>/init</command-name>"), hours(3) + minutes(5),
         "resume:t0:/Users/ana/app", "app", "app" + kDot + "3h ago"},
        {"modified ten seconds ago", "-Users-ana-fresh",
         cwdLine("/Users/ana/fresh") + userLine("new work"), seconds(10),
         "resume:t1:/Users/ana/fresh", "new work", "fresh" + kDot + "just now"},
        {"directory name without leading dash", "plain-name", "", hours(30),
         "resume:t2:/plain/name", "name", "name" + kDot + "1d ago"},
        {"cwd with a trailing slash", "-x", cwdLine("/srv/site/") + userLine("deploy"),
         minutes(5) + seconds(10), "resume:t3:/srv/site/", "deploy", "site" + kDot + "5m ago"},
        {"cwd of slashes only", "-y", cwdLine("//"), hours(50), "resume:t4://", "/",
         "/" + kDot + "2d ago"},
        {"cwd containing colons", "-z", cwdLine("/a:b/c:d") + userLine("colons"), hours(5),
         "resume:t5:/a:b/c:d", "colons", "c:d" + kDot + "5h ago"},
        {"modified in the future", "-future", userLine("ahead"), -hours(1), "resume:t6:/future",
         "ahead", "future" + kDot + "just now"},
    };
    // Each case gets a distinct time so the order of the result is the order of the table.
    int n = 0;
    for (const auto& c : cases) {
        writeTranscript(env.home(), c.project, "t" + std::to_string(n), c.content,
                        now - c.age - milliseconds(n));
        ++n;
    }
    auto items = listResumableSessions(12);
    ASSERT_EQ(items.size(), std::size(cases));
    std::set<std::string> seen;
    for (const auto& item : items) {
        for (const auto& c : cases) {
            if (item.ID != c.wantID) continue;
            seen.insert(c.wantID);
            EXPECT_EQ(item.Title, c.wantTitle) << c.name;
            EXPECT_EQ(item.Detail, c.wantDetail) << c.name;
        }
    }
    EXPECT_EQ(seen.size(), std::size(cases)) << ::testing::PrintToString(test::describe(items));
    EXPECT_EQ(items.front().ID, "resume:t6:/future");
    EXPECT_EQ(items.back().ID, "resume:t4://");
}

// Things in the tree that are not transcripts, or cannot be read, lose their entry or its details
// and never the listing.
TEST(ResumableSessions, BadInputLosesOnlyThatEntryOrItsDetails) {
    test::TestEnv env;
    const auto now = Clock::now();
    const std::string projects = env.home() + "/.claude/projects";
    writeTranscript(env.home(), "-ok", "good", cwdLine("/ok") + userLine("fine"), now - hours(1));
    // Not JSON at all, and a first line of the wrong shape.
    writeTranscript(env.home(), "-junk-dir", "junk", std::string("\x00\x01\xff garbage\n", 12),
                    now - hours(2));
    writeTranscript(env.home(), "-arr", "arr", "[1,2,3]\n{\"message\":[]}\n", now - hours(3));
    // A directory named like a transcript, a file with another suffix, and a FIFO.
    std::filesystem::create_directories(projects + "/-ok/dir.jsonl");
    test::spit(projects + "/-ok/notes.txt", userLine("ignored"));
    ASSERT_EQ(::mkfifo((projects + "/-ok/pipe.jsonl").c_str(), 0600), 0);
    test::setModTime(projects + "/-ok/pipe.jsonl", now - hours(4));
    // Project entries that are not directories: a file and a symbolic link to a project.
    test::spit(projects + "/stray.jsonl", userLine("not in a project"));
    std::filesystem::create_directory_symlink(projects + "/-ok", projects + "/link");
    // A project directory that cannot be listed (root reads it anyway).
    writeTranscript(env.home(), "-locked", "locked", userLine("hidden"), now - hours(5));
    std::filesystem::permissions(projects + "/-locked", std::filesystem::perms::none);
    const bool asRoot = ::geteuid() == 0;

    auto items = listResumableSessions(12);
    std::filesystem::permissions(projects + "/-locked", std::filesystem::perms::owner_all);

    std::vector<std::string> want = {
        "resume | resume:good:/ok | fine | ok" + kDot + "1h ago",
        "resume | resume:junk:/junk/dir | dir | dir" + kDot + "2h ago",
        "resume | resume:arr:/arr | arr | arr" + kDot + "3h ago",
        "resume | resume:pipe:/ok | ok | ok" + kDot + "4h ago",
    };
    if (asRoot)
        want.push_back("resume | resume:locked:/locked | hidden | locked" + kDot + "5h ago");
    EXPECT_EQ(test::describe(items), want);
}

TEST(ResumableSessions, MissingProjectsOrHomeGiveNothing) {
    test::TestEnv env;
    EXPECT_TRUE(listResumableSessions(12).empty());
    test::spit(env.home() + "/.claude", "a file where the directory should be");
    EXPECT_TRUE(listResumableSessions(12).empty());
    ::unsetenv("HOME");
    EXPECT_TRUE(listResumableSessions(12).empty());
}

// Invalid UTF-8 (from a cut inside a character, or from a directory name) still gives valid JSON.
TEST(ResumableSessions, InvalidUtf8StaysValidJson) {
    test::TestEnv env;
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "\u00e9";
    writeTranscript(env.home(), "-cut", "a", userLine(accents), Clock::now() - hours(1));
    writeTranscript(env.home(),
                    "-bad\xff"
                    "name",
                    "b", "", Clock::now() - hours(2));
    auto items = listResumableSessions(12);
    ASSERT_EQ(items.size(), 2u);
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(sessionItemJson(item));
    std::string text = jsonDump(list);
    auto parsed = jsonParse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ((*parsed)[0]["title"], accents.substr(0, 56) + "\ufffd\u2026");
    EXPECT_EQ((*parsed)[1]["title"], "bad\ufffdname");
    EXPECT_EQ((*parsed)[1]["id"], "resume:b:/bad\ufffdname");
}

// Modification times far in the past or beyond the range of the clock's nanosecond durations
// (year 2400) neither overflow nor disturb the order.
TEST(ResumableSessions, ExtremeModificationTimes) {
    test::TestEnv env;
    const auto now = Clock::now();
    std::string ancient = writeTranscript(env.home(), "-p", "ancient", "", now);
    std::string future = writeTranscript(env.home(), "-p", "future", "", now);
    writeTranscript(env.home(), "-p", "normal", "", now - minutes(10));
    const time_t year1902 = -2145916800, year2400 = 13569465600;
    timespec old[2] = {{year1902, 0}, {year1902, 0}};
    timespec ahead[2] = {{year2400, 0}, {year2400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ancient.c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), ahead, 0), 0);
    const auto nowSeconds = duration_cast<seconds>(Clock::now().time_since_epoch()).count();
    const std::string ancientDays = std::to_string((nowSeconds - year1902) / 86400) + "d ago";
    auto items = listResumableSessions(12);
    std::vector<std::string> want = {
        "resume | resume:future:/p | p | p" + kDot + "just now",
        "resume | resume:normal:/p | p | p" + kDot + "10m ago",
        "resume | resume:ancient:/p | p | p" + kDot + ancientDays,
    };
    EXPECT_EQ(test::describe(items), want);
}

#ifdef __linux__
// Only the transcripts that are kept are opened: listing and sorting use nothing but file
// information. inotify reports every open in the watched project directories.
TEST(ResumableSessions, OnlyKeptTranscriptsAreOpened) {
    test::TestEnv env;
    const auto now = Clock::now();
    std::set<std::string> kept;
    for (int i = 0; i < 20; ++i) {
        std::string id = "c" + std::to_string(i);
        writeTranscript(env.home(), i % 2 ? "-a" : "-b", id, cwdLine("/w") + userLine("q"),
                        now - minutes(i));
        if (i < 3) kept.insert(id + ".jsonl");
    }
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const char* p : {"/-a", "/-b"}) {
        ASSERT_GE(::inotify_add_watch(fd, (env.home() + "/.claude/projects" + p).c_str(), IN_OPEN),
                  0);
    }
    auto items = listResumableSessions(3);
    ASSERT_EQ(items.size(), 3u);

    std::set<std::string> opened;
    alignas(inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // Opens of the directory itself (the listing) carry no name.
            if (ev->len > 0) opened.insert(ev->name);
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    EXPECT_EQ(opened, kept);
}
#endif

}  // namespace
}  // namespace ostrel
