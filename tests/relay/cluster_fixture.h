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

struct RelayNode {
    std::string name;
    unsigned short port = freePort();
    std::string pushLog;
    std::string natsURL;  // the server's own when empty
    std::unique_ptr<ChildProcess> proc;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
    std::string httpURL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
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
        for (int i = 1; i <= n; ++i) {
            RelayNode node;
            node.name = "node" + std::to_string(i);
            node.pushLog = env.root() + "/push-" + node.name + ".log";
            nodes.push_back(std::move(node));
        }
        for (auto& node : nodes) {
            if (!startNode(node, extra)) return false;
        }
        return true;
    }
    bool startNode(RelayNode& node, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            "--listen",   "127.0.0.1:" + std::to_string(node.port),
            "--push-log", node.pushLog,
            "--nats",     node.natsURL.empty() ? nats.url() : node.natsURL,
            "--node",     node.name,
            "--web",      "none",
            "--state",    env.root() + "/state-" + node.name};
        args.insert(args.end(), extra.begin(), extra.end());
        node.proc = std::make_unique<ChildProcess>(binPath("ostrel-relay"), args, env.root());
        if (node.proc->waitForErr("nats: connected as node " + node.name)) return true;
        std::fprintf(stderr, "%s did not connect:\n%s\n", node.name.c_str(),
                     node.proc->err().c_str());
        return false;
    }
    RelayNode& node(int i) { return nodes.at(static_cast<std::size_t>(i - 1)); }
};

}  // namespace ostrel::test
