// The real ostrel-relay renews its certificate on SIGHUP: new TLS connections get the files'
// current certificate, open ones carry on, and files it cannot use leave the previous one served.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>

#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

// A self-signed P-256 certificate with the common name `cn`, written to `cert` and `key`.
bool makeCert(const std::string& cn, const std::string& cert, const std::string& key) {
    auto r = runCapture("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                                             "-subj", "/CN=" + cn, "-keyout", key, "-out", cert});
    return r.ok() && r->exitStatus == 0;
}

// A TLS connection to the relay on 127.0.0.1 that trusts anything: what matters here is which
// certificate the relay presents. Reads and writes give up after 10 seconds.
class TlsProbe {
  public:
    explicit TlsProbe(unsigned short port) {
        fd_ = dialLoopback(port);
        if (fd_ < 0) return;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~TlsProbe() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsProbe(const TlsProbe&) = delete;
    TlsProbe& operator=(const TlsProbe&) = delete;

    bool connected() const { return connected_; }

    // The common name of the certificate the relay presented; "" without a handshake.
    std::string commonName() const {
        if (!connected_) return "";
        X509* cert = SSL_get1_peer_certificate(ssl_);
        if (cert == nullptr) return "";
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        X509_free(cert);
        return cn;
    }

    // The status line of the answer to a GET of `path` on this connection, which stays open: the
    // answer's body is read to its end.
    std::string get(const std::string& path) {
        if (!connected_) return "";
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return "";
        std::string got;
        std::size_t end = std::string::npos, length = 0;
        char buf[4096];
        for (;;) {
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                std::string head = got.substr(0, end);
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
                auto at = head.find("\r\ncontent-length: ");
                if (at == std::string::npos) return "";
                length = std::stoul(head.substr(at + 18));
            }
            if (end != std::string::npos && got.size() >= end + 4 + length) break;
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) return "";
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.find("\r\n"));
    }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

// The common name a new TLS connection to the relay is served.
std::string servedName(unsigned short port) {
    TlsProbe probe(port);
    return probe.commonName();
}

TEST(RelayTlsReload, HangupServesTheFilesNewCertificateAndKeepsTheOldOneWhenTheFilesAreBad) {
    RelayFixture f;
    const std::string dir = f.env.root() + "/certs";
    std::filesystem::create_directories(dir);
    const std::string cert = dir + "/fullchain.pem", key = dir + "/privkey.pem";
    const std::string certB = dir + "/b.pem", keyB = dir + "/b.key";
    const std::string keyC = dir + "/c.key", certC = dir + "/c.pem";
    ASSERT_TRUE(makeCert("Ostrel Reload A", cert, key));
    ASSERT_TRUE(makeCert("Ostrel Reload B", certB, keyB));
    ASSERT_TRUE(makeCert("Ostrel Reload C", certC, keyC));
    ASSERT_TRUE(f.relay.start({"--tls-cert", cert, "--tls-key", key, "--web", "none"}));
    ASSERT_EQ(servedName(f.relay.port()), "Ostrel Reload A");

    // A connection opened with A, kept across every reload below (a request after each one keeps
    // it from idling out).
    TlsProbe open(f.relay.port());
    ASSERT_EQ(open.commonName(), "Ostrel Reload A");
    ASSERT_EQ(open.get("/"), "HTTP/1.1 404 Not Found");

    // The renewal: both files replaced, then SIGHUP.
    std::filesystem::copy_file(certB, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(keyB, key, std::filesystem::copy_options::overwrite_existing);
    f.relay.signal(SIGHUP);
    ASSERT_TRUE(
        f.relay.waitForLog("SIGHUP: tls certificate reloaded from " + cert + " and key " + key))
        << f.relay.log();
    EXPECT_EQ(servedName(f.relay.port()), "Ostrel Reload B");
    EXPECT_EQ(open.get("/"), "HTTP/1.1 404 Not Found");

    // Files the relay cannot use: the log names the file and the reason, B stays.
    struct Case {
        const char* name;
        std::function<void()> spoil;  // applied to good copies of B
        std::string file;             // the file the log line names
        std::string reason;           // and part of its reason
    };
    const std::vector<Case> cases = {
        {"certificate missing", [&] { std::filesystem::remove(cert); }, cert, "No such file"},
        {"certificate not PEM", [&] { spit(cert, "not a certificate\n"); }, cert, "not a PEM file"},
        {"certificate half written",
         [&] {
             std::string pem = slurp(certB);
             spit(cert, pem.substr(0, pem.size() / 2));
         },
         cert, "bad end line"},
        {"key missing", [&] { std::filesystem::remove(key); }, key, "No such file"},
        {"key not PEM", [&] { spit(key, "not a key\n"); }, key, "not a PEM file"},
        {"key of another certificate",
         [&] {
             std::filesystem::copy_file(keyC, key,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         key, "key values mismatch"},
        {"certificate renewed but key not yet",
         [&] {
             std::filesystem::copy_file(certC, cert,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         key, "key values mismatch"},
    };
    const std::string failed =
        "SIGHUP: tls reload failed, still serving the previous certificate: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(certB, cert, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(keyB, key, std::filesystem::copy_options::overwrite_existing);
        c.spoil();
        const std::size_t before = countOf(f.relay.log(), failed);
        f.relay.signal(SIGHUP);
        ASSERT_TRUE(eventually([&] { return countOf(f.relay.log(), failed) > before; }))
            << f.relay.log();
        // The newest failure line names the file and the reason.
        std::string log = f.relay.log();
        std::string line = log.substr(log.rfind(failed));
        line = line.substr(0, line.find('\n'));
        EXPECT_NE(line.find(" " + c.file + ": "), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_TRUE(f.relay.running());
        EXPECT_EQ(servedName(f.relay.port()), "Ostrel Reload B");
        EXPECT_EQ(open.get("/"), "HTTP/1.1 404 Not Found");
    }

    // Good files again are taken again; the connection opened with A was served throughout.
    std::filesystem::copy_file(certC, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(keyC, key, std::filesystem::copy_options::overwrite_existing);
    const std::string reloaded = "SIGHUP: tls certificate reloaded from ";
    const std::size_t before = countOf(f.relay.log(), reloaded);
    f.relay.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return countOf(f.relay.log(), reloaded) > before; }));
    EXPECT_EQ(servedName(f.relay.port()), "Ostrel Reload C");
    EXPECT_EQ(open.commonName(), "Ostrel Reload A");
    EXPECT_EQ(open.get("/"), "HTTP/1.1 404 Not Found");
}

TEST(RelayTlsReload, HangupWithoutTlsIsHarmless) {
    RelayFixture f;
    ASSERT_TRUE(f.relay.start({"--web", "none"}));
    f.relay.signal(SIGHUP);
    EXPECT_TRUE(f.relay.waitForLog("SIGHUP: no tls certificate, nothing to reload"))
        << f.relay.log();
    EXPECT_TRUE(f.relay.running());
    std::string res = f.curl({f.relay.httpURL("/")});
    EXPECT_EQ(res.substr(res.size() - 3), "404");
}

}  // namespace
}  // namespace ostrel::test
