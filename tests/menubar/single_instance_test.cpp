// One tray application per user, and only per this user: a socket in a directory that other users
// could have made or entered, or one that another user's program listens on, is neither asked nor
// told anything; a live instance is found and keeps its socket; a socket nobody answers on is
// replaced. The foreign listeners are plain system calls, as another program's would be. Cases
// that need another user (a directory or a listener of theirs) run only as root, which can make
// them; as root the directory and peer checks are what stands between root and such a listener.
#include "menubar/app/single_instance.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QString>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/menubar/menubar_fixture.h"
#include "tests/support/child_process.h"

namespace ostrel::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// A listening socket at `path`. With `asUser` (root only) the kernel records that user as the
// listener, as it would for another user's program: the socket is bound here, then listened on
// with that effective user id.
class RawListener {
  public:
    explicit RawListener(const std::string& path, std::optional<uid_t> asUser = std::nullopt) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        if (asUser && ::seteuid(*asUser) != 0) return;
        listening_ = ::listen(fd_, 8) == 0;
        if (asUser && ::seteuid(0) != 0) listening_ = false;
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool listening() const { return listening_; }
    // Everything sent to it so far, on every connection made to it.
    std::string received() {
        std::string all;
        for (;;) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0) break;
            char buf[256];
            ssize_t n;
            while ((n = ::read(conn, buf, sizeof buf)) > 0)
                all.append(buf, static_cast<size_t>(n));
            ::close(conn);
        }
        return all;
    }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

// A socket file that nobody answers on, as one that ended without removing it leaves.
void staleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void makeDirectory(const std::string& dir, mode_t mode) {
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), mode);
}

TEST(SingleInstance, ASocketOthersCouldHaveMadeIsNeitherAskedNorTold) {
    struct Case {
        const char* name;
        bool needsRoot;
        // Makes `dir` and a listener on `dir`/ostrel.sock.
        std::function<std::unique_ptr<RawListener>(const std::string& dir)> make;
        std::string error;  // what listen says, with DIR for the directory
    };
    const std::vector<Case> cases = {
        {"a directory anyone may write to", false,
         [](const std::string& dir) {
             makeDirectory(dir, 0777);
             return std::make_unique<RawListener>(dir + "/ostrel.sock");
         },
         "DIR has mode 0777, so other users can use it; remove it or make it 0700"},
        {"a link to a private directory", false,
         [](const std::string& dir) {
             makeDirectory(dir + "-real", 0700);
             std::filesystem::create_directory_symlink(dir + "-real", dir);
             return std::make_unique<RawListener>(dir + "-real/ostrel.sock");
         },
         "DIR is not a directory (a link or a file); remove it"},
        {"another user's private directory", true,
         [](const std::string& dir) {
             makeDirectory(dir, 0700);
             auto listener = std::make_unique<RawListener>(dir + "/ostrel.sock");
             EXPECT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
             return listener;
         },
         "DIR belongs to user 65534, not to this user (0); remove it"},
        {"another user's program in this user's private directory", true,
         [](const std::string& dir) {
             makeDirectory(dir, 0700);
             return std::make_unique<RawListener>(dir + "/ostrel.sock", kOtherUser);
         },
         "a program of user 65534 answers on DIR/ostrel.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        TestEnv env;
        const std::string dir = env.root() + "/run";
        const std::string path = dir + "/ostrel.sock";
        auto listener = c.make(dir);
        ASSERT_TRUE(listener->listening());
        const mode_t before = modeOf(dir);

        SingleInstance instance(q(path));
        EXPECT_FALSE(instance.askRunningInstance());
        QString error;
        EXPECT_FALSE(instance.listen([] {}, &error));
        EXPECT_EQ(
            error.toStdString(),
            QString::fromStdString(c.error).replace(QStringLiteral("DIR"), q(dir)).toStdString());
        // Not told of the start, and left as it was.
        EXPECT_EQ(listener->received(), "");
        EXPECT_TRUE(isSocket(path));
        EXPECT_EQ(modeOf(dir), before);
    }
}

TEST(SingleInstance, ALiveInstanceIsFoundAndKeepsItsSocketAndAStaleOneIsReplaced) {
    TestEnv env;
    const std::string dir = env.root() + "/run";
    const std::string path = dir + "/ostrel.sock";

    // The first start makes the private directory.
    int firstForward = 0, secondForward = 0;
    {
        SingleInstance first(q(path));
        EXPECT_FALSE(first.askRunningInstance());
        QString error;
        ASSERT_TRUE(first.listen([&] { ++firstForward; }, &error)) << error.toStdString();
        EXPECT_EQ(modeOf(dir), 0700u);
    }

    // A socket left behind with nobody on it is replaced.
    ASSERT_FALSE(std::filesystem::exists(path));
    staleSocket(path);
    SingleInstance first(q(path));
    EXPECT_FALSE(first.askRunningInstance());
    QString error;
    ASSERT_TRUE(first.listen([&] { ++firstForward; }, &error)) << error.toStdString();

    // A second one that listens anyway fails and leaves the live socket alone.
    SingleInstance second(q(path));
    EXPECT_FALSE(second.listen([&] { ++secondForward; }, &error));
    EXPECT_EQ(error.toStdString(), "another instance already answers on " + path);
    ASSERT_TRUE(isSocket(path));

    // So a later start still reaches the first one.
    SingleInstance later(q(path));
    EXPECT_TRUE(later.askRunningInstance());
    EXPECT_TRUE(spinUntil([&] { return firstForward == 1; }));
    EXPECT_EQ(secondForward, 0);
}

// The program without $XDG_RUNTIME_DIR, with another program listening wherever the socket could
// be looked for in the temporary directory: it starts, and says why it cannot watch for a second
// start.
TEST(SingleInstance, ASquattedTemporaryDirectoryDoesNotStopTheProgram) {
    MenubarEnv m;
    const std::string launches = m.env.root() + "/launches";
    const std::string program = m.programBesideAFakeDaemon(launches);
    const std::string tmp = m.env.root() + "/tmp";
    std::filesystem::create_directories(tmp);
    const std::string uid = std::to_string(::geteuid());
    const std::string squatted = tmp + "/ostrel-" + uid;
    makeDirectory(squatted, 0777);
    RawListener inDirectory(squatted + "/ostrel.sock");
    RawListener besideIt(tmp + "/ostrel-" + uid + ".sock");
    ASSERT_TRUE(inDirectory.listening() && besideIt.listening());

    ChildProcess app(program, {}, m.env.root(),
                     {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=", "TMPDIR=" + tmp,
                      "XDG_CONFIG_HOME=" + m.configDir});
    EXPECT_TRUE(app.waitForErr("ostrel: cannot watch for a second start: " + squatted +
                                   " has mode 0777, so other users can use it; remove it or make "
                                   "it 0700\n",
                               20))
        << app.err();
    EXPECT_TRUE(eventually([&] { return slurp(launches).size() > 0; }, 20)) << app.err();
    EXPECT_TRUE(app.running()) << app.err();
    EXPECT_EQ(inDirectory.received() + besideIt.received(), "");

    app.kill();
    app.wait();
    const std::string pids = slurp(launches);
    if (!pids.empty()) ::kill(std::stoi(pids), SIGKILL);
}

}  // namespace
}  // namespace ostrel::test
