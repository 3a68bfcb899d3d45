// ostrel-relay --web DIR: the browser client's files at "/", and nothing else of the machine: no
// path out of DIR, no hidden file, no directory, no link out or to a hidden file, no FIFO or
// device. Every answer carries the page's security headers; HEAD gets headers alone; files are
// kept once, shared by every answer, and answered 304 when the browser's copy is current. The
// installed or the built copy is served when --web is not given, never another directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/platform/os/fs.h"
#include "tests/load/load_fixture.h"
#include "tests/tools/tools_fixture.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// curl -i: status line, headers and body of one request, kept as sent (--path-as-is).
struct Answer {
    std::string status, headers, body;
    std::string header(const std::string& name) const {
        std::string lower = headers;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\n" + name + ": ";
        auto at = lower.find(key);
        if (at == std::string::npos) return "";
        auto from = at + key.size();
        return headers.substr(from, headers.find('\r', from) - from);
    }
};

// An answer as the relay wrote it, from the first byte to the close.
Answer parseRaw(const std::string& out) {
    Answer a;
    auto end = out.find("\r\n\r\n");
    a.headers = "\n" + out.substr(0, end);
    a.body = end == std::string::npos ? "" : out.substr(end + 4);
    a.status = out.size() >= 12 ? out.substr(9, 3) : "";
    return a;
}

// The page's security headers, present on an answer.
void expectSecurityHeaders(const Answer& a) {
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
    const std::string csp = a.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ws: wss:"), std::string::npos) << csp;
    // The service worker and the manifest come from the page's own origin, nothing wider.
    EXPECT_NE(csp.find("worker-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("manifest-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
}

Answer fetch(const RelayFixture& f, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-s", "-i", "--path-as-is", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(f.relay.httpURL(path));
    auto r = runCapture("/usr/bin/curl", args);
    Answer a;
    if (!r) return a;
    const std::string& out = r->output;
    auto end = out.find("\r\n\r\n");
    a.headers = "\n" + out.substr(0, end);
    a.body = end == std::string::npos ? "" : out.substr(end + 4);
    auto sp = out.find(' ');
    a.status = sp == std::string::npos ? "" : out.substr(sp + 1, 3);
    return a;
}

struct Site {
    std::string dir, outside;
    explicit Site(const std::string& root) : dir(root + "/site"), outside(root + "/outside") {
        fs::create_directories(dir + "/sub");
        fs::create_directories(outside);
        spit(dir + "/index.html", "<!doctype html><title>t</title>");
        spit(dir + "/app.js", "console.log(1);");
        spit(dir + "/app.css", "body{}");
        spit(dir + "/manifest.webmanifest", "{}");
        spit(dir + "/sub/deep.js", "deep");
        spit(dir + "/.hidden", "hidden");
        spit(dir + "/blob.bin", "bin");
        spit(outside + "/secret.txt", "secret");
        fs::create_symlink(outside + "/secret.txt", dir + "/link-out.txt");
        fs::create_symlink(dir + "/app.js", dir + "/link-in.js");
        fs::create_symlink(dir + "/.hidden", dir + "/link-hidden.txt");
        ::mkfifo((dir + "/fifo.js").c_str(), 0600);
    }
};

TEST(RelayWeb, ServesOnlyRegularFilesInsideTheDirectory) {
    RelayFixture f;
    Site site(f.env.root());
    ASSERT_TRUE(f.relay.start({"--web", site.dir}));
    EXPECT_NE(f.relay.log().find("(web client from " + *realPath(site.dir) + ")"),
              std::string::npos)
        << f.relay.log();

    struct Case {
        const char* path;
        const char* status;
        const char* type;  // Content-Type when served
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/", "200", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
        {"/index.html", "200", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
        {"/app.js", "200", "text/javascript; charset=utf-8", "console.log(1);"},
        {"/app.css?v=1", "200", "text/css; charset=utf-8", "body{}"},
        {"/manifest.webmanifest", "200", "application/manifest+json", "{}"},
        {"/sub/deep.js", "200", "text/javascript; charset=utf-8", "deep"},
        {"/link-in.js", "200", "text/javascript; charset=utf-8", "console.log(1);"},
        {"/blob.bin", "200", "application/octet-stream", "bin"},
        {"//app.js", "200", "text/javascript; charset=utf-8", "console.log(1);"},
        // Ways out of the directory, and things that are not files of it.
        {"/../outside/secret.txt", "404", "", ""},
        {"/sub/../../outside/secret.txt", "404", "", ""},
        {"/%2e%2e/outside/secret.txt", "404", "", ""},
        {"/sub/%2e%2e/app.js", "404", "", ""},
        {"/..%2foutside%2fsecret.txt", "404", "", ""},
        {"/sub\\..\\app.js", "404", "", ""},
        {"/./app.js", "404", "", ""},
        {"/link-out.txt", "404", "", ""},
        {"/link-hidden.txt", "404", "", ""},
        {"/.hidden", "404", "", ""},
        {"/sub", "404", "", ""},
        {"/sub/", "404", "", ""},
        {"/fifo.js", "404", "", ""},
        {"/missing.js", "404", "", ""},
        {"/app.js%00.html", "404", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = fetch(f, c.path);
        EXPECT_EQ(a.status, c.status);
        expectSecurityHeaders(a);
        if (std::string(c.status) != "200") {
            EXPECT_EQ(a.body, "not found\n");
            continue;
        }
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("content-type"), c.type);
    }

    // HEAD has the headers and no body; other methods are not served.
    Answer head = fetch(f, "/app.js", {"-I"});
    EXPECT_EQ(head.status, "200");
    EXPECT_EQ(head.header("content-length"), "15");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(fetch(f, "/app.js", {"-X", "POST", "-d", "x"}).status, "404");
    EXPECT_EQ(fetch(f, "/app.js", {"-X", "DELETE"}).status, "404");
    // The relay's own routes are unchanged.
    EXPECT_EQ(fetch(f, "/room/AAAAAAAAAAAAAAAAAAAAAA?role=client").status, "400");
}

// Answers of every kind, read raw from the socket to the close: each carries the security
// headers, and an answer to HEAD ends with its headers, so that a kept connection's next answer
// is not taken from a body that should not be there.
TEST(RelayWeb, EveryAnswerCarriesTheHeadersAndHeadSendsNoBody) {
    RelayFixture f;
    Site site(f.env.root());
    ASSERT_TRUE(f.relay.start({"--web", site.dir}));
    const std::string room = "AAAAAAAAAAAAAAAAAAAAAA";
    struct Case {
        const char* name;
        std::string request;  // the request line and any header beyond Host and Connection
        const char* status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"file", "GET /app.js HTTP/1.1", "200", "console.log(1);"},
        {"file, HEAD", "HEAD /app.js HTTP/1.1", "200", ""},
        {"missing file", "GET /missing.js HTTP/1.1", "404", "not found\n"},
        {"missing file, HEAD", "HEAD /missing.js HTTP/1.1", "404", ""},
        {"link to a hidden file", "GET /link-hidden.txt HTTP/1.1", "404", "not found\n"},
        {"link to a hidden file, HEAD", "HEAD /link-hidden.txt HTTP/1.1", "404", ""},
        {"push with GET", "GET /push/" + room + " HTTP/1.1", "405", "use POST\n"},
        {"push with HEAD", "HEAD /push/" + room + " HTTP/1.1", "405", ""},
        {"room without upgrade", "GET /room/" + room + "?role=client HTTP/1.1", "400",
         "websocket upgrade required\n"},
        {"room without upgrade, HEAD", "HEAD /room/" + room + "?role=client HTTP/1.1", "400", ""},
        {"malformed push", "POST /push/" + room + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "400",
         "malformed push request\n"},
        {"push too large", "POST /push/" + room + " HTTP/1.1\r\nContent-Length: 300000", "413",
         "request too large\n"},
        {"bad request", "GET / HTTP/1.1\r\nContent-Length: zz", "400", "bad request\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        // The request line and headers first, then Host and Connection; a body stays last.
        const auto blank = request.find("\r\n\r\n");
        const std::string head = request.substr(0, blank);
        const std::string body = blank == std::string::npos ? "" : request.substr(blank + 4);
        Answer a = parseRaw(rawExchange(
            f.relay.port(), head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" + body));
        EXPECT_EQ(a.status, c.status) << a.headers;
        expectSecurityHeaders(a);
        EXPECT_EQ(a.body, c.body);
    }
    EXPECT_TRUE(f.relay.running());
}

// A browser that has a file asks whether it changed (If-None-Match with the file's entity tag)
// and gets 304 without the file; a changed file has a new tag and is sent whole.
TEST(RelayWeb, AnUnchangedFileIsAnswered304) {
    RelayFixture f;
    Site site(f.env.root());
    ASSERT_TRUE(f.relay.start({"--web", site.dir}));
    Answer first = fetch(f, "/app.js");
    ASSERT_EQ(first.status, "200");
    const std::string etag = first.header("etag");
    ASSERT_GE(etag.size(), 3u) << first.headers;
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    EXPECT_EQ(first.header("cache-control"), "no-cache");
    EXPECT_NE(fetch(f, "/index.html").header("etag"), etag);

    struct Case {
        const char* name;
        std::string ifNoneMatch;
        std::vector<std::string> extra;
        const char* status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"its tag", etag, {}, "304", ""},
        {"its tag, weak", "W/" + etag, {}, "304", ""},
        {"among others", "\"x\", " + etag, {}, "304", ""},
        {"any", "*", {}, "304", ""},
        {"its tag, HEAD", etag, {"-I"}, "304", ""},
        {"another tag", "\"0123\"", {}, "200", "console.log(1);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = {"-H", "If-None-Match: " + c.ifNoneMatch};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        Answer a = fetch(f, "/app.js", extra);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("etag"), etag);
        EXPECT_EQ(a.header("cache-control"), "no-cache");
        expectSecurityHeaders(a);
    }

    // The file changes: the old tag no longer matches and the new content comes with a new tag.
    spit(site.dir + "/app.js", "console.log(2);");
    Answer changed = fetch(f, "/app.js", {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(changed.status, "200");
    EXPECT_EQ(changed.body, "console.log(2);");
    EXPECT_NE(changed.header("etag"), etag);
    EXPECT_FALSE(changed.header("etag").empty());
    EXPECT_EQ(fetch(f, "/app.js", {"-H", "If-None-Match: " + changed.header("etag")}).status,
              "304");
}

// Clients that ask for a large file and never read the answer: the relay sends every one from the
// one copy it keeps, so its memory does not grow by a copy per client.
TEST(RelayWeb, UnreadAnswersShareOneCopyOfTheFile) {
    RelayFixture f;
    Site site(f.env.root());
    constexpr std::size_t kFileBytes = 12 * 1024 * 1024;
    constexpr int kClients = 100;
    std::string big(kFileBytes, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7919 % 26));
    spit(site.dir + "/big.js", big);
    // All of them from 127.0.0.1: more than the relay takes from one address by default.
    ASSERT_TRUE(f.relay.start(
        {"--web", site.dir, "--max-conns-per-addr", std::to_string(kClients + 10)}, measuredEnv()));
    ASSERT_EQ(fetch(f, "/big.js").body.size(), kFileBytes);  // the one copy is read now
    const double before = procStats(f.relay.pid()).rssMiB;

    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        // A small receive buffer, as a slow phone's: an answer it never reads stays with the
        // relay rather than in the kernel's buffers.
        int fd = dialLoopback(f.relay.port(), 16 * 1024);
        if (fd < 0) break;
        fds.push_back(fd);
        if (!sendAll(fd, "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) break;
    }
    // Every client has the start of its answer waiting, unread. The relay's memory is sampled
    // meanwhile: its highest value counts, since the relay ends a connection whose answer is not
    // taken within its request time-out and lets its memory go.
    std::size_t answered = 0;
    double peak = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<bool> ready(fds.size(), false);
    while (answered < fds.size() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (ready[i]) continue;
            pollfd p{fds[i], POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ready[i] = true;
                ++answered;
            }
        }
        peak = std::max(peak, procStats(f.relay.pid()).rssMiB);
        if (answered < fds.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peak = std::max(peak, procStats(f.relay.pid()).rssMiB);
    for (int fd : fds)
        ::close(fd);
    EXPECT_EQ(fds.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(answered, fds.size());
    printFigure("relay_unread_answers",
                std::to_string(kClients) + " unread answers of 12 MiB: rss " +
                    std::to_string(before) + " -> at most " + std::to_string(peak) + " MiB");
    // A copy each would be 1200 MiB, of which the kernel's buffers take at most 4 MiB a client.
    EXPECT_LT(peak - before, 200.0) << "rss " << before << " -> at most " << peak << " MiB";
    EXPECT_EQ(fetch(f, "/app.js").status, "200");
}

TEST(RelayWeb, DefaultIsTheBuiltCopyAndNoneTurnsItOff) {
    {
        RelayFixture f;
        ASSERT_TRUE(f.relay.start());
        Answer a = fetch(f, "/");
        EXPECT_EQ(a.status, "200");
        EXPECT_NE(a.body.find("<title>Ostrel</title>"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("<script src=\"app.js\""), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("<script>"), std::string::npos) << "no inline script";
        Answer js = fetch(f, "/app.js");
        EXPECT_EQ(js.status, "200");
        EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
        // The bundle reaches no other host: no URL of one in it.
        EXPECT_EQ(js.body.find("https://cdn"), std::string::npos);
        EXPECT_EQ(js.body.find("unpkg.com"), std::string::npos);
    }
    {
        RelayFixture f;
        ASSERT_TRUE(f.relay.start({"--web", "none"}));
        EXPECT_EQ(fetch(f, "/").status, "404");
    }
    {
        RelayFixture f;
        f.relay.launch({"--web", f.env.root() + "/no-such-dir"});
        EXPECT_EQ(f.relay.process().wait(), 1);
        EXPECT_NE(f.relay.log().find("no-such-dir"), std::string::npos) << f.relay.log();
    }
}

// A copy of the program elsewhere serves by default only the installed layout beside it
// (PREFIX/share/ostrel/web), never a "web" directory that happens to sit beside its bin.
TEST(RelayWeb, DefaultIsOnlyTheInstalledOrTheBuiltCopy) {
    struct Case {
        const char* name;
        const char* site;  // under the prefix the program's bin sits in
        bool served;
    };
    const std::vector<Case> cases = {
        {"web beside bin", "/web", false},
        {"installed copy", "/share/ostrel/web", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f;
        const std::string prefix = f.env.root() + "/prefix";
        fs::create_directories(prefix + "/bin");
        fs::create_directories(prefix + c.site);
        spit(prefix + c.site + "/index.html", "the page beside the copy");
        const std::string program = prefix + "/bin/ostrel-relay";
        fs::copy_file(binPath("ostrel-relay"), program);
        fs::permissions(program, fs::perms::owner_all);
        f.relay.program = program;
        ASSERT_TRUE(f.relay.start()) << f.relay.log();
        EXPECT_EQ(f.relay.log().find("(web client from") != std::string::npos, c.served)
            << f.relay.log();
        Answer a = fetch(f, "/");
        EXPECT_EQ(a.status, c.served ? "200" : "404");
        EXPECT_EQ(a.body, c.served ? "the page beside the copy" : "not found\n");
    }
}

}  // namespace
}  // namespace ostrel::test
