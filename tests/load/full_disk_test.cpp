// A full disk under the home directory (a small tmpfs mounted over it): the pair command,
// pairing, install-hooks and device registration each report the failure in one line and leave
// every state file whole (its old content, or absent), and all of them work once there is room
// again. Real ostrel-daemon, ostrel-relay and a phone played by the test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/daemon/relay/relay_fixture.h"
#include "tests/load/load_fixture.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs of 1 MiB over the test's home directory, unmounted again in every case.
class FullHome {
  public:
    explicit FullHome(const TestEnv& env) : home_(env.home()) {
        mounted_ = ::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~FullHome() {
        if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
    }
    FullHome(const FullHome&) = delete;
    FullHome& operator=(const FullHome&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Takes every free block with one filler file.
    void fill() {
        std::ofstream out(home_ + "/filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && out.write(block.data(), block.size()); ++i) {
        }
        out.close();
        // The last partial block, byte by byte.
        std::ofstream tail(home_ + "/filler", std::ios::binary | std::ios::app);
        for (int i = 0; i < 4096 && tail.put('f'); ++i) {
        }
    }
    void free() { fs::remove(home_ + "/filler"); }

  private:
    std::string home_, why_;
    bool mounted_ = false;
};

#define REQUIRE_FULL_HOME(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << (disk).why();

// Lines of a program's standard error.
int lineCount(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Temporary files the durable writer may have left in a directory.
int leftovers(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}

// Whether a state file still holds `want`; on a difference, says how its end differs (the files
// are kilobytes of padding, too long to print whole).
::testing::AssertionResult holds(const std::string& path, const std::string& want) {
    const std::string got = slurp(path);
    if (got == want) return ::testing::AssertionSuccess();
    auto tail = [](const std::string& s) {
        return ::testing::PrintToString(s.substr(s.size() > 60 ? s.size() - 60 : 0));
    };
    return ::testing::AssertionFailure()
           << path << ": " << got.size() << " bytes ending " << tail(got) << ", want "
           << want.size() << " bytes ending " << tail(want);
}

// A file of `size` bytes made of line feeds: an authorized or devices file with no entries, whose
// end lies just short of a page, so that the next append crosses into a page the full disk
// cannot give.
void padTo(const std::string& path, const std::string& keep, size_t size) {
    spit(path, keep + std::string(size - keep.size(), '\n'));
}

TEST(FullDisk, PairAndInstallHooksFailInOneLineAndLeaveFilesWhole) {
    TestEnv env;
    FullHome disk(env);
    REQUIRE_FULL_HOME(disk);
    const std::string state = env.stateDir();
    const std::string settings = env.home() + "/.claude/settings.json";
    auto pair = [&] {
        auto p = std::make_unique<ChildProcess>(
            binPath("ostrel-daemon"), std::vector<std::string>{"pair", "--json"}, env.root());
        p->wait();
        return p;
    };

    // No identity yet: the pair command cannot create one.
    disk.fill();
    {
        auto p = pair();
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(lineCount(p->err()), 1) << p->err();
        EXPECT_NE(p->err().find("No space left on device"), std::string::npos) << p->err();
        EXPECT_TRUE(p->out().empty());
        EXPECT_FALSE(fs::exists(state + "/identity"));
        EXPECT_FALSE(fs::exists(state + "/pairing"));
    }
    // With room, a window opens; on a full disk again, the next one fails and the files stay.
    disk.free();
    ASSERT_EQ(pair()->wait(), 0);
    const std::string identity = slurp(state + "/identity");
    const std::string window = slurp(state + "/pairing");
    ASSERT_EQ(identity.size(), 65u);
    disk.fill();
    {
        auto p = pair();
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(lineCount(p->err()), 1) << p->err();
        EXPECT_EQ(slurp(state + "/identity"), identity);
        EXPECT_EQ(slurp(state + "/pairing"), window);
    }

    // install-hooks: the settings file keeps its old content, and no token is left half-made.
    disk.free();
    fs::create_directories(env.home() + "/.claude");
    const std::string before =
        "{\n  \"model\": \"x\",\n  \"" + std::string(3000, 'p') + "\": 1\n}\n";
    spit(settings, before);
    disk.fill();
    {
        ChildProcess p(binPath("ostrel-daemon"), {"install-hooks"}, env.root());
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(lineCount(p.err()), 1) << p.err();
        EXPECT_NE(p.err().find("No space left on device"), std::string::npos) << p.err();
        EXPECT_EQ(slurp(settings), before);
        for (const char* name : {"/token", "/hook-token"}) {
            EXPECT_TRUE(!fs::exists(state + name) || slurp(state + name).size() == 17)
                << name << " file: \"" << slurp(state + name) << "\"";
        }
    }
    EXPECT_EQ(leftovers(state), 0);
    EXPECT_EQ(leftovers(env.home() + "/.claude"), 0);
    disk.free();
    ChildProcess again(binPath("ostrel-daemon"), {"install-hooks"}, env.root());
    EXPECT_EQ(again.wait(), 0) << again.err();
    EXPECT_NE(slurp(settings).find("/hook?token="), std::string::npos);
    printFigure("full_disk_commands",
                "pair without identity, pair with identity, install-hooks: each exit 1 with one "
                "line; identity, pairing and settings whole; " +
                    std::to_string(leftovers(state) + leftovers(env.home() + "/.claude")) +
                    " temporary files left; install-hooks works once there is room");
}

TEST(FullDisk, PairingAndDeviceRegistrationFailInOneLineAndLeaveFilesWhole) {
    PairedRoad road;
    FullHome disk(road.env);
    REQUIRE_FULL_HOME(disk);
    ASSERT_TRUE(road.up());
    const std::string state = road.env.stateDir();
    const std::string authorized = state + "/authorized";
    const std::string devices = state + "/devices";

    // The files end a few bytes short of a page boundary, then the disk fills up.
    const std::string keys = slurp(authorized);
    ASSERT_EQ(keys.size(), 44u);
    padTo(authorized, keys, 4096 - 10);
    padTo(devices, "", 4096 - 5);
    ASSERT_TRUE(road.openWindow());
    disk.fill();
    const std::string authorizedBefore = slurp(authorized), devicesBefore = slurp(devices);

    // Pairing a second phone: storing its key fails; no acknowledgement, the window stays open.
    TestPhone second;
    ASSERT_TRUE(second.connect(road));
    int linesBefore = lineCount(road.daemon->err());
    EXPECT_FALSE(second.pair(road)) << "no acknowledgement without a stored key";
    EXPECT_TRUE(road.daemon->waitForErr("relay: storing authorized key failed: "));
    EXPECT_EQ(lineCount(road.daemon->err()) - linesBefore, 1) << road.daemon->err();
    EXPECT_TRUE(holds(authorized, authorizedBefore));

    // Registering a device token: storing it fails in one line, the file stays as it was.
    linesBefore = lineCount(road.daemon->err());
    road.phone.sendInner(0x02, "device-token-on-a-full-disk");
    EXPECT_TRUE(road.daemon->waitForErr("relay: storing device token failed: "));
    EXPECT_NE(road.daemon->err().find("No space left on device"), std::string::npos);
    EXPECT_EQ(lineCount(road.daemon->err()) - linesBefore, 1) << road.daemon->err();
    EXPECT_TRUE(holds(devices, devicesBefore));
    EXPECT_EQ(leftovers(state), 0);
    EXPECT_TRUE(road.daemon->running());

    // With room again both go through, each entry a whole line of its own.
    disk.free();
    TestPhone third;
    ASSERT_TRUE(third.connect(road));
    third.mirror = second.mirror;
    EXPECT_TRUE(third.pair(road)) << road.daemon->err();
    EXPECT_TRUE(third.handshake(road));
    EXPECT_TRUE(holds(authorized, authorizedBefore + base64url(second.mirror.pub()) + "\n"));
    road.phone.sendInner(0x02, "device-token-on-a-full-disk");
    EXPECT_TRUE(road.daemon->waitForErr("registered push device device-t"));
    EXPECT_TRUE(holds(devices, devicesBefore + "device-token-on-a-full-disk\n"));
    printFigure("full_disk_relay",
                "pairing and device registration on a full disk: one log line each, authorized " +
                    std::to_string(authorizedBefore.size()) + " and devices " +
                    std::to_string(devicesBefore.size()) +
                    " bytes unchanged; both stored as whole lines once there is room");
}

}  // namespace
}  // namespace ostrel::test
