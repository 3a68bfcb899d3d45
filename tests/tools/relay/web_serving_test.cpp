// ostrel-relay --web DIR: the browser client's files at "/", with the page's security headers,
// and nothing else of the machine: no path out of DIR, no hidden file, no directory, no link
// out, no FIFO or device; the built copy is served when --web is not given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/platform/fs.h"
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

Answer fetch(const RelayFixture& f, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-s", "-i", "--path-as-is", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(f.httpURL(path));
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
        spit(dir + "/sub/deep.js", "deep");
        spit(dir + "/.hidden", "hidden");
        spit(dir + "/blob.bin", "bin");
        spit(outside + "/secret.txt", "secret");
        fs::create_symlink(outside + "/secret.txt", dir + "/link-out.txt");
        fs::create_symlink(dir + "/app.js", dir + "/link-in.js");
        ::mkfifo((dir + "/fifo.js").c_str(), 0600);
    }
};

TEST(RelayWeb, ServesOnlyRegularFilesInsideTheDirectory) {
    RelayFixture f;
    Site site(f.env.root());
    ASSERT_TRUE(f.start({"--web", site.dir}));
    EXPECT_NE(f.relay->err().find("(web client from " + *realPath(site.dir) + ")"),
              std::string::npos)
        << f.relay->err();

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
        EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
        if (std::string(c.status) != "200") {
            EXPECT_EQ(a.body, "not found\n");
            EXPECT_EQ(a.header("content-security-policy"), "");
            continue;
        }
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("content-type"), c.type);
        const std::string csp = a.header("content-security-policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
        EXPECT_NE(csp.find("connect-src 'self' ws: wss:"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
        EXPECT_EQ(a.header("x-frame-options"), "DENY");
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

TEST(RelayWeb, DefaultIsTheBuiltCopyAndNoneTurnsItOff) {
    {
        RelayFixture f;
        ASSERT_TRUE(f.start());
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
        ASSERT_TRUE(f.start({"--web", "none"}));
        EXPECT_EQ(fetch(f, "/").status, "404");
    }
    {
        RelayFixture f;
        ChildProcess relay(binPath("ostrel-relay"),
                           {"--listen", "127.0.0.1:" + std::to_string(f.port), "--web",
                            f.env.root() + "/no-such-dir"},
                           f.env.root());
        EXPECT_EQ(relay.wait(), 1);
        EXPECT_NE(relay.err().find("no-such-dir"), std::string::npos) << relay.err();
    }
}

}  // namespace
}  // namespace ostrel::test
