// Every TCP connection carries keystrokes, so every socket the programs make or accept has
// TCP_NODELAY. Read back from outside: the test takes a copy of each program's socket (pidfd_getfd)
// and asks the kernel for the option.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/daemon/relay/relay_fixture.h"

namespace ostrel::test {
namespace {

// The socket inodes of `pid`'s established IPv4 TCP connections with that local or remote port.
std::vector<std::string> connectionInodes(pid_t pid, unsigned short localPort,
                                          unsigned short remotePort) {
    std::vector<std::string> inodes;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state != "01") continue;  // established
        auto port = [](const std::string& address) {
            return static_cast<unsigned short>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if ((localPort && port(local) == localPort) || (remotePort && port(remote) == remotePort)) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

// TCP_NODELAY of each of those connections that belongs to `pid` (1 or 0), read through a copy of
// its descriptor.
std::vector<int> noDelayOf(pid_t pid, unsigned short localPort, unsigned short remotePort) {
    std::vector<int> values;
    const auto inodes = connectionInodes(pid, localPort, remotePort);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return values;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto link = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || link.rfind("socket:[", 0) != 0) continue;
        std::string inode = link.substr(8, link.size() - 9);
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        int target = std::stoi(entry.path().filename().string());
        int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (copy < 0) continue;
        int on = -1;
        socklen_t len = sizeof on;
        if (::getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) values.push_back(on);
        ::close(copy);
    }
    ::close(pidfd);
    return values;
}

TEST(TcpNoDelay, EverySocketOfDaemonRelayAndPhone) {
    RelayRoad road;
    ASSERT_TRUE(road.relay.start());
    ASSERT_TRUE(road.startDaemon());
    const pid_t daemon = road.daemon->pid();
    const pid_t relay = road.relay.pid();

    // The daemon's dial to the relay, and the relay's side of it.
    EXPECT_EQ(noDelayOf(daemon, 0, road.relay.port()), std::vector<int>{1});
    EXPECT_EQ(noDelayOf(relay, road.relay.port(), 0), std::vector<int>{1});

    // A connection the daemon's local listener accepted.
    int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(road.daemonPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(local, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(eventually([&] { return noDelayOf(daemon, road.daemonPort, 0).size() == 1; }));
    EXPECT_EQ(noDelayOf(daemon, road.daemonPort, 0), std::vector<int>{1});
    ::close(local);

    // The phone tool's dial, while it is attached.
    ChildProcess pair(binPath("ostrel-daemon"),
                      {"pair", "--json", "--relay", road.relay.url(), "--name", "testbox"},
                      road.env.root());
    ASSERT_EQ(pair.wait(), 0);
    auto link = jsonParse(pair.out());
    ASSERT_TRUE(link.has_value());
    const std::string state = road.env.root() + "/phone";
    ChildProcess paired(binPath("ostrel-phone"),
                        {"--state", state, "pair", (*link)["link"].get<std::string>()},
                        road.env.root());
    ASSERT_EQ(paired.wait(20), 0) << paired.err();
    ChildProcess attach(binPath("ostrel-phone"), {"--state", state, "attach", "--linger", "5"},
                        road.env.root(), {}, "echo hi\r");
    ASSERT_TRUE(road.daemon->waitForErr(" attached ", 20));
    EXPECT_EQ(noDelayOf(attach.pid(), 0, road.relay.port()), std::vector<int>{1});
    // The relay's accepted sockets: the daemon's and this phone's (an earlier phone's may linger).
    auto relaySide = noDelayOf(relay, road.relay.port(), 0);
    EXPECT_GE(relaySide.size(), 2u);
    EXPECT_EQ(std::count(relaySide.begin(), relaySide.end(), 1),
              static_cast<std::ptrdiff_t>(relaySide.size()));
    attach.kill();
}

}  // namespace
}  // namespace ostrel::test
