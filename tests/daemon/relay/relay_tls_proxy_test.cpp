// Reaching the relay as users' networks need it: TLS verified against the trust store, and
// proxies from the environment.
#include <gtest/gtest.h>

#include "daemon/platform/os/process.h"
#include "tests/daemon/relay/relay_fixture.h"
#include "tests/support/connect_proxy.h"

namespace ostrel::test {
namespace {

// Runs openssl with `args` in `dir`; true on success.
bool openssl(const std::string& dir, std::vector<std::string> args) {
    auto path = lookPath("openssl");
    if (!path) return false;
    std::string script = "cd '" + dir + "' && exec \"$0\" \"$@\" >/dev/null 2>&1";
    std::vector<std::string> argv = {"-c", script, *path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCapture("/bin/sh", argv);
    return r && r->exitStatus == 0;
}

// A test CA, and a certificate for "localhost" signed by it; a second, self-signed one.
struct TestCerts {
    std::string dir;
    explicit TestCerts(const std::string& root) : dir(root + "/certs") {
        std::filesystem::create_directories(dir);
        ok = openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                           "/CN=Ostrel Test CA"}) &&
             openssl(dir,
                     {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}) &&
             (spit(dir + "/ext.cnf", "subjectAltName=DNS:localhost\n"), true) &&
             openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                           "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                           "ext.cnf"}) &&
             openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    }
    bool ok = false;
};

TEST(RelayTls, CertificateFromATrustedCaIsAccepted) {
    RelayRoad road;
    TestCerts certs(road.env.root());
    ASSERT_TRUE(certs.ok);
    ASSERT_TRUE(road.relay.start(
        {"--tls-cert", certs.dir + "/server.pem", "--tls-key", certs.dir + "/server.key"}));
    ASSERT_TRUE(road.startDaemon("wss://localhost:" + std::to_string(road.relay.port()),
                                 {"SSL_CERT_FILE=" + certs.dir + "/ca.pem"}));
}

TEST(RelayTls, SelfSignedRelayIsRefused) {
    RelayRoad road;
    TestCerts certs(road.env.root());
    ASSERT_TRUE(certs.ok);
    ASSERT_TRUE(road.relay.start(
        {"--tls-cert", certs.dir + "/self.pem", "--tls-key", certs.dir + "/self.key"}));
    ASSERT_TRUE(road.startDaemon("wss://localhost:" + std::to_string(road.relay.port()),
                                 {"SSL_CERT_FILE=" + certs.dir + "/ca.pem"}, false));
    EXPECT_TRUE(road.daemon->waitForErr("failed: tls: certificate verify failed"))
        << road.daemon->err();
    EXPECT_EQ(road.logCount("relay: connected to room"), 0);
}

TEST(RelayTls, HostNameMustMatchTheCertificate) {
    RelayRoad road;
    TestCerts certs(road.env.root());
    ASSERT_TRUE(certs.ok);
    ASSERT_TRUE(road.relay.start(
        {"--tls-cert", certs.dir + "/server.pem", "--tls-key", certs.dir + "/server.key"}));
    // The certificate names localhost, not 127.0.0.1.
    ASSERT_TRUE(road.startDaemon("wss://127.0.0.1:" + std::to_string(road.relay.port()),
                                 {"SSL_CERT_FILE=" + certs.dir + "/ca.pem"}, false));
    EXPECT_TRUE(road.daemon->waitForErr("failed: tls: "));
    EXPECT_EQ(road.logCount("relay: connected to room"), 0);
}

TEST(RelayProxy, NonLoopbackRelayGoesThroughTheProxyUnlessExempted) {
    ConnectProxy proxy;
    const std::string relayName = "relay.ostrel.test";
    {
        RelayRoad road;
        ASSERT_TRUE(road.relay.start());
        ASSERT_TRUE(road.startDaemon(
            "ws://" + relayName + ":" + std::to_string(road.relay.port()),
            {"HTTP_PROXY=http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port()),
             "http_proxy=http://127.0.0.1:1", "NO_PROXY=", "no_proxy="}));
        ASSERT_FALSE(proxy.targets().empty());
        EXPECT_EQ(proxy.targets()[0], relayName + ":" + std::to_string(road.relay.port()));
        EXPECT_EQ(proxy.authorizations()[0], "Basic dXNlcjpwYSBzcw==");  // user:pa ss
    }
    {
        RelayRoad road;
        ASSERT_TRUE(road.relay.start());
        const size_t seen = proxy.targets().size();
        ASSERT_TRUE(road.startDaemon("ws://" + relayName + ":" + std::to_string(road.relay.port()),
                                     {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()),
                                      "NO_PROXY=example.org,.ostrel.test"},
                                     false));
        // Exempted: dialled directly, where the made-up name does not resolve.
        EXPECT_TRUE(road.daemon->waitForErr("relay: dial ws://" + relayName));
        EXPECT_EQ(proxy.targets().size(), seen);
    }
    {
        // Loopback never uses the proxy.
        RelayRoad road;
        ASSERT_TRUE(road.relay.start());
        const size_t seen = proxy.targets().size();
        ASSERT_TRUE(
            road.startDaemon("", {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())}));
        EXPECT_EQ(proxy.targets().size(), seen);
    }
}

}  // namespace
}  // namespace ostrel::test
