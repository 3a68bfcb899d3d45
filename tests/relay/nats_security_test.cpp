// NATS locked down as the README says: a user for the relay nodes with only their subjects, and
// TLS. A client that is not a relay node, with libnats as anyone would use it, tries what a bare
// client on an open NATS could do to the cluster, and the server refuses each; the nodes say
// clearly why a server refuses them. Real nats-server, real ostrel-relay processes, openssl for
// the certificates.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "relay/cluster/cluster_wire.h"
#include "tests/relay/cluster_fixture.h"
#include "tests/relay/relay_peers.h"

namespace ostrel::test {
namespace {

constexpr const char* kRelayPassword = "relay-3Xq9-secret";

// The README's fenced block of the relay nodes' NATS user, with the password put in, and `more`
// users added to its list.
std::string readmeUsers(const std::string& more = "") {
    const std::string readme = slurp(OSTREL_README);
    const std::string fence = "```nats-server\n";
    const auto start = readme.find(fence);
    if (start == std::string::npos) return "";
    const auto body = start + fence.size();
    std::string block = readme.substr(body, readme.find("```", body) - body);
    block.replace(block.find("PASSWORD"), 8, kRelayPassword);
    const std::string list = "users = [\n";
    block.insert(block.find(list) + list.size(), more);
    return block;
}

// Another user of the same NATS, for an application of its own.
const std::string kOtherUser =
    "{user: app, password: app-secret, permissions: {publish: \"app.>\", subscribe: "
    "[\"app.>\", \"_INBOX.>\"]}}\n";

std::string userFile(const TestEnv& env, const std::string& name, const std::string& text,
                     mode_t mode = 0600) {
    const std::string path = env.root() + "/" + name;
    spit(path, text);
    ::chmod(path.c_str(), mode);
    return path;
}

// Starts `node` against the NATS server at `nats` without waiting for anything.
void launchNode(RelayNode& node, const std::string& nats, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--nats", nats});
    node.relay.launch(extra);
}

// A client of the NATS server through libnats, as anyone who reaches it could run; it counts the
// server's refusals ("Permissions Violation").
class BareClient {
  public:
    BareClient(const std::string& url, const std::string& user, const std::string& password) {
        natsOptions_Create(&opts_);
        natsOptions_SetURL(opts_, url.c_str());
        if (!user.empty()) natsOptions_SetUserInfo(opts_, user.c_str(), password.c_str());
        natsOptions_SetAllowReconnect(opts_, false);
        natsOptions_SetErrorHandler(opts_, &BareClient::onError, this);
        status_ = natsConnection_Connect(&nc_, opts_);
        const char* last = nats_GetLastError(nullptr);
        error_ = last != nullptr ? last : "";
    }
    ~BareClient() {
        if (nc_ != nullptr) {
            natsConnection_Close(nc_);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its last callbacks
            natsConnection_Destroy(nc_);
        }
        natsOptions_Destroy(opts_);
    }
    bool connected() const { return status_ == NATS_OK; }
    const std::string& error() const { return error_; }

    // Publishes, and waits for the server to refuse it.
    bool publishRefused(const std::string& subject, const std::string& data) {
        const int before = refusals_;
        natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
        natsConnection_FlushTimeout(nc_, 5000);
        return eventually([&] { return refusals_ > before; }, 5);
    }
    bool subscribeRefused(const std::string& subject) {
        const int before = refusals_;
        natsSubscription* sub = nullptr;
        natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
        natsConnection_FlushTimeout(nc_, 5000);
        const bool refused = eventually([&] { return refusals_ > before; }, 5);
        natsSubscription_Destroy(sub);
        return refused;
    }

  private:
    static void onError(natsConnection*, natsSubscription*, natsStatus s, void* closure) {
        if (s == NATS_NOT_PERMITTED) ++static_cast<BareClient*>(closure)->refusals_;
    }
    natsOptions* opts_ = nullptr;
    natsConnection* nc_ = nullptr;
    natsStatus status_ = NATS_ERR;
    std::string error_;
    std::atomic<int> refusals_{0};
};

// A phone on node 2 talks with the daemon on node 1, both ways.
bool roundTrip(Phone& p, ScriptedDaemon& d, const std::string& text) {
    if (!p.ws.sendBinary(text)) return false;
    auto f = nextFrame(d);
    return f && f->second == text && d.sendTo(f->first, toBytes("re:" + text)) &&
           p.next() == "re:" + text;
}

// The issue's attacks on an open NATS, each refused by the server once the relay nodes have a user
// of their own: a stranger without a user cannot connect at all, and another user of the same NATS
// may neither publish nor listen on the cluster's subjects. The room goes on throughout.
TEST(RelayNatsSecurity, AClientThatIsNoRelayNodeIsRefusedAndTheClusterGoesOn) {
    ClusterFixture c;
    const std::string users = readmeUsers(kOtherUser);
    ASSERT_FALSE(users.empty()) << "no ```nats-server block in README.md";
    c.nats.extraConfig = users;
    ASSERT_TRUE(c.nats.start());
    const std::string creds =
        userFile(c.env, "nats-user", std::string("ostrel-relay:") + kRelayPassword + "\n");
    ASSERT_TRUE(c.startNodes(2, {"--nats-user-file", creds}));
    ScriptedDaemon d(c.node(1).relay.port());
    ASSERT_TRUE(d.join());
    Phone p;
    const auto greeted = greets(p, c.node(2).relay.port(), d, "hello");
    ASSERT_TRUE(greeted.has_value());
    const std::uint32_t client = *greeted;

    BareClient stranger(c.nats.url(), "", "");
    EXPECT_FALSE(stranger.connected());
    EXPECT_NE(stranger.error().find("Authorization Violation"), std::string::npos)
        << stranger.error();

    BareClient other(c.nats.url(), "app", "app-secret");
    ASSERT_TRUE(other.connected()) << other.error();
    const auto frame = [&](relay::LinkKind kind, std::string_view payload) {
        relay::LinkFrame f;
        f.kind = kind;
        f.stream = 77;
        f.seq = 1;
        f.client = client;
        f.from = "node1";
        f.payload = payload;
        return relay::encodeLinkFrame(f);
    };
    struct Attempt {
        const char* what;
        std::string subject;
        std::string data;
    };
    const Attempt attempts[] = {
        {"a close frame with the attacker's text", relay::toPhoneSubject("node2", d.room()),
         frame(relay::LinkKind::close, "session over, log in again at evil.example")},
        {"a heartbeat of another instance of node 1", std::string(relay::kHeartbeatSubject),
         relay::encodeNodeInstance({"node1", "forged"})},
        {"a claim of the room", "$KV.ostrel_rooms." + d.room(),
         relay::encodeNodeInstance({"node2", "forged"})},
        {"keys typed into the room", relay::toDaemonSubject("node1", d.room()),
         frame(relay::LinkKind::data, "rm -rf ~\r")},
        {"the claims bucket purged", "$JS.API.STREAM.PURGE.KV_ostrel_rooms", "{}"},
    };
    for (const auto& a : attempts)
        EXPECT_TRUE(other.publishRefused(a.subject, a.data)) << a.what;
    // Pushes handed between nodes (titles, bodies, device tokens) and the frames of every room.
    EXPECT_TRUE(other.subscribeRefused("ostrel.node.>"));
    EXPECT_TRUE(other.subscribeRefused("$KV.ostrel_rooms.>"));

    // Nothing of it reached the nodes: the phone and the daemon talk on, and a push posted to
    // node 2 is answered by node 1, which holds the room's push key.
    EXPECT_TRUE(roundTrip(p, d, "still here"));
    const std::string push =
        pushBody(d.pushKey(), d.room(), d.key().pub, "Done", "done", unixSeconds(), {"tok"});
    auto posted =
        runCapture("/usr/bin/curl", {"-s", "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                                     push, c.node(2).relay.httpURL("/push/" + d.room())});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->output, "accepted\n\n202");
    for (int i : {1, 2}) {
        EXPECT_EQ(c.node(i).relay.log().find("restarted"), std::string::npos);
        EXPECT_EQ(c.node(i).relay.log().find("replaced"), std::string::npos);
    }
}

// A node that a server refuses says why in one clear line, and never connects otherwise; a
// password is never taken from the command line nor shown; a user file open to others is refused.
TEST(RelayNatsSecurity, RefusedCredentialsAreSaidClearly) {
    TestEnv env;
    NatsServer nats(env.root());
    nats.extraConfig = readmeUsers();
    ASSERT_TRUE(nats.start());
    const std::string port = std::to_string(nats.port);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string url;
        std::optional<int> exit;  // nothing: it runs on
        std::string logged;
    };
    const Case cases[] = {
        {"a wrong password",
         {"--nats-user-file", userFile(env, "wrong", "ostrel-relay:not-the-password\n")},
         nats.url(),
         std::nullopt,
         "nats: authentication failed at nats://127.0.0.1:" + port},
        {"no user at all",
         {},
         nats.url(),
         std::nullopt,
         "nats: authentication failed at nats://127.0.0.1:" + port},
        {"the password in the URL",
         {},
         "nats://ostrel-relay:" + std::string(kRelayPassword) + "@127.0.0.1:" + port,
         2,
         "nats://ostrel-relay:***@127.0.0.1:" + port},
        {"a user file others can read",
         {"--nats-user-file",
          userFile(env, "open", std::string("ostrel-relay:") + kRelayPassword, 0644)},
         nats.url(),
         1,
         "is open to other users (mode 0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayNode node("node1", env.root());
        launchNode(node, c.url, c.args);
        RelayProcess& relay = node.relay;
        if (c.exit) {
            EXPECT_EQ(relay.process().wait(), c.exit);
        } else {
            EXPECT_TRUE(relay.waitForLog("listening on"));
        }
        EXPECT_TRUE(relay.waitForLog(c.logged)) << relay.log();
        EXPECT_EQ(relay.log().find(kRelayPassword), std::string::npos) << relay.log();
        EXPECT_EQ(relay.log().find("connected as node"), std::string::npos) << relay.log();
    }
}

// The openssl program's CA, the NATS server's certificate for 127.0.0.1 and a relay node's client
// certificate, in `dir`.
struct TestPki {
    std::string dir, ca, caKey, serverCert, serverKey, clientCert, clientKey;
    bool ok = false;
    explicit TestPki(const std::string& d)
        : dir(d),
          ca(d + "/ca.pem"),
          caKey(d + "/ca-key.pem"),
          serverCert(d + "/server-cert.pem"),
          serverKey(d + "/server-key.pem"),
          clientCert(d + "/client-cert.pem"),
          clientKey(d + "/client-key.pem") {
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, ec.begin(), ec.end());
            auto r = runCapture("/usr/bin/openssl", args);
            return r && r->exitStatus == 0;
        };
        ok = req({"req", "-x509", "-days", "2", "-subj", "/CN=ostrel test CA", "-keyout", caKey,
                  "-out", ca}) &&
             issue("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", req) &&
             issue("client", "extendedKeyUsage=clientAuth\n", req) &&
             issue("elsewhere",
                   "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n", req);
    }
    template <class Req>
    bool issue(const std::string& name, const std::string& ext, Req& req) {
        const std::string csr = dir + "/" + name + ".csr", extFile = dir + "/" + name + ".ext";
        spit(extFile, ext);
        if (!req({"req", "-subj", "/CN=" + name, "-keyout", dir + "/" + name + "-key.pem", "-out",
                  csr})) {
            return false;
        }
        auto r = runCapture("/usr/bin/openssl", {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey",
                                                 caKey, "-CAcreateserial", "-days", "2", "-extfile",
                                                 extFile, "-out", dir + "/" + name + "-cert.pem"});
        return r && r->exitStatus == 0;
    }
    // The server's certificate for 127.0.0.1, asking for the client's; or one for another name.
    std::string serverConfig(bool forAnotherName = false) const {
        const std::string name = forAnotherName ? "elsewhere" : "server";
        return "tls {\n  cert_file: \"" + dir + "/" + name + "-cert.pem\"\n  key_file: \"" + dir +
               "/" + name + "-key.pem\"\n  ca_file: \"" + ca +
               "\"\n  verify: " + (forAnotherName ? "false" : "true") + "\n}\n";
    }
};

// TLS or no connection: a tls:// URL, or a CA given, against a server that offers no TLS is
// refused with a clear line; against a server with TLS that asks for the node's certificate, the
// node connects with it and not without it; a server whose certificate names another host is
// refused.
TEST(RelayNatsSecurity, TlsOrNoConnection) {
    TestEnv env;
    TestPki pki(env.root());
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    NatsServer plain(env.root() + "/plain"), tls(env.root() + "/tls"),
        elsewhere(env.root() + "/elsewhere");
    for (const auto* s : {&plain, &tls, &elsewhere})
        ::mkdir(s->dir.c_str(), 0700);
    tls.extraConfig = pki.serverConfig();
    elsewhere.extraConfig = pki.serverConfig(true);
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(tls.start());
    ASSERT_TRUE(elsewhere.start());
    const auto at = [](const NatsServer& s, const char* scheme) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port);
    };
    const std::vector<std::string> withCert = {"--nats-tls-ca", pki.ca,           "--nats-tls-cert",
                                               pki.clientCert,  "--nats-tls-key", pki.clientKey};
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::string> args;
        bool connects;
        std::string logged;
    };
    const Case cases[] = {
        {"tls:// to a server without TLS",
         at(plain, "tls"),
         {},
         false,
         "nats: " + at(plain, "tls") + " offers no TLS; this node connects with TLS or not at all"},
        {"a CA given, to a server without TLS",
         at(plain, "nats"),
         {"--nats-tls-ca", pki.ca},
         false,
         "offers no TLS"},
        {"the node's certificate, to a server that asks for it", at(tls, "tls"), withCert, true,
         "nats: connected as node node1"},
        {"no certificate, to a server that asks for one",
         at(tls, "tls"),
         {"--nats-tls-ca", pki.ca},
         false,
         "nats: " + at(tls, "tls") + " refused this node"},
        {"a server certificate for another name",
         at(elsewhere, "tls"),
         {"--nats-tls-ca", pki.ca},
         false,
         "nats: TLS with " + at(elsewhere, "tls") + " failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayNode node("node1", env.root());
        launchNode(node, c.url, c.args);
        RelayProcess& relay = node.relay;
        ASSERT_TRUE(relay.waitForLog("listening on")) << relay.log();
        EXPECT_TRUE(relay.waitForLog(c.logged)) << relay.log();
        if (c.connects) {
            EXPECT_NE(relay.log().find("(TLS)"), std::string::npos) << relay.log();
        } else {
            // Refused, and not connected in the clear meanwhile.
            EXPECT_FALSE(relay.waitForLog("connected as node", 3)) << relay.log();
        }
    }
}

}  // namespace
}  // namespace ostrel::test
