// Relay nodes joined by a real nats-server (Debian's, with JetStream), all on free loopback
// ports, every file inside the test's directory.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/tools_fixture.h"

namespace ostrel::test {

// Debian installs the server under /usr/sbin.
inline std::string natsServerPath() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "nats-server";
}

struct NatsServer {
    std::string dir;
    unsigned short port = freePort();
    std::unique_ptr<ChildProcess> proc;
    std::string extraConfig;  // appended to the configuration: users, TLS

    explicit NatsServer(std::string d) : dir(std::move(d)) {}
    // From a configuration file, so that enableJetStream can turn JetStream on later while the
    // server runs: a configuration reload, under which connections stay.
    bool start(bool jetstream = true) {
        writeConfig(jetstream);
        proc = std::make_unique<ChildProcess>(
            natsServerPath(), std::vector<std::string>{"-c", dir + "/nats.conf"}, dir);
        if (proc->waitForErr("Server is ready")) return true;
        std::fprintf(stderr, "nats-server did not start:\n%s\n", proc->err().c_str());
        return false;
    }
    bool enableJetStream() {
        writeConfig(true);
        proc->signal(SIGHUP);
        return proc->waitForErr("Reloaded server configuration");
    }
    void writeConfig(bool jetstream) {
        std::ofstream conf(dir + "/nats.conf", std::ios::trunc);
        conf << "host: 127.0.0.1\nport: " << port << "\nserver_name: ostrel-test\n";
        if (jetstream) conf << "jetstream { store_dir: \"" << dir << "/jetstream\" }\n";
        conf << extraConfig;
    }
    void stop() { proc.reset(); }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
};

// A relay node: a relay under the node's name, its state and push log in `dir`, ready once it is
// connected to NATS.
struct RelayNode {
    std::string name;
    std::string pushLog;
    std::string natsURL;  // the server's own when empty
    RelayProcess relay;

    RelayNode(const std::string& nodeName, const std::string& dir)
        : name(nodeName),
          pushLog(dir + "/push-" + nodeName + ".log"),
          relay(dir, {"--push-log", pushLog, "--node", nodeName, "--web", "none", "--state",
                      dir + "/state-" + nodeName}) {
        relay.readyLine = "nats: connected as node " + nodeName;
    }
};

struct ClusterFixture {
    TestEnv env;
    NatsServer nats{env.root()};
    std::vector<RelayNode> nodes;

    // NATS and `n` relay nodes named node1, node2, …, each connected to NATS.
    bool start(int n, std::vector<std::string> extra = {}) {
        return nats.start() && startNodes(n, std::move(extra));
    }
    bool startNodes(int n, std::vector<std::string> extra = {}) {
        for (int i = 1; i <= n; ++i)
            nodes.emplace_back("node" + std::to_string(i), env.root());
        for (auto& node : nodes) {
            if (!startNode(node, extra)) return false;
        }
        return true;
    }
    bool startNode(RelayNode& node, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--nats",
                                         node.natsURL.empty() ? nats.url() : node.natsURL};
        args.insert(args.end(), extra.begin(), extra.end());
        return node.relay.start(args);
    }
    RelayNode& node(int i) { return nodes.at(static_cast<std::size_t>(i - 1)); }
};

}  // namespace ostrel::test
