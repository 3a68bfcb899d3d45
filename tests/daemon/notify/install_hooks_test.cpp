#include "daemon/notify/install_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using nlohmann::json;
using test::ChildProcess;
using test::TestEnv;

constexpr const char* kHexToken = "0123456789abcdef";

// The installed command, byte for byte; `misses` is the quoted path of the misses file.
std::string commandFor(const std::string& escapedToken, const std::string& port,
                       const std::string& misses) {
    return "if command -v curl >/dev/null 2>&1; then curl -s -m 2 -X POST -H 'Content-Type: "
           "application/json' --data-binary @- 'http://127.0.0.1:" +
           port + "/hook?token=" + escapedToken +
           "' >/dev/null 2>&1; else { umask 077; echo 'curl not found' >>" + misses +
           "; } 2>/dev/null; fi; true";
}

json foreign(const std::string& command) {
    return json{{"hooks", json::array({{{"type", "command"}, {"command", command}}})}};
}

struct InstallRun {
    int status;
    std::string out, err;
};

class InstallHooksTest : public ::testing::Test {
  protected:
    std::string commandFor(const std::string& escapedToken, const std::string& port = "8787") {
        return ostrel::commandFor(escapedToken, port, "'" + env.stateDir() + "/hook-misses'");
    }
    json ours(const std::string& escapedToken, const std::string& port = "8787") {
        return json{{"hooks", json::array({{{"type", "command"},
                                            {"command", commandFor(escapedToken, port)}}})}};
    }
    std::string settingsPath() const { return env.home() + "/.claude/settings.json"; }
    // The hook token, which the installed command carries.
    void storeToken(const std::string& token) {
        ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
        test::spit(env.stateDir() + "/hook-token", token + "\n");
    }
    void writeSettings(const std::string& content) {
        ASSERT_TRUE(mkdirAll(env.home() + "/.claude", 0755).ok());
        test::spit(settingsPath(), content);
    }
    InstallRun install(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"install-hooks"};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess p(test::binPath("ostrel-daemon"), args, env.root());
        auto status = p.wait(30);
        return InstallRun{status.value_or(-100), p.out(), p.err()};
    }
    json settings() const { return json::parse(test::slurp(settingsPath())); }
    void expectInstalled(const InstallRun& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Installed Ostrel hooks (Notification, Stop) in " + settingsPath() + "\n");
        EXPECT_EQ(r.err, "");
    }

    TestEnv env;
};

TEST(HookCommand, TokenIsPercentEncodedAndThePathQuoted) {
    EXPECT_EQ(hookCommand(kHexToken, kDefaultHookPort, "/home/u/.ostrel/hook-misses"),
              commandFor(kHexToken, "8787", "'/home/u/.ostrel/hook-misses'"));
    EXPECT_EQ(hookCommand(kHexToken, 9000, "/home/o'neil/$x `y`/m"),
              commandFor(kHexToken, "9000", R"('/home/o'\''neil/$x `y`/m')"));
    EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");
    EXPECT_EQ(queryEscape("it's a b&c#d+e%f/g=h?i~j.k_l-m"),
              "it%27s%20a%20b%26c%23d%2Be%25f%2Fg%3Dh%3Fi~j.k_l-m");
    EXPECT_EQ(queryEscape("\n\xC3\xA9"), "%0A%C3%A9");
    EXPECT_EQ(hookCommand("", kDefaultHookPort, "/m"), commandFor("", "8787", "'/m'"));
}

TEST_F(InstallHooksTest, MissingFileGetsOnlyTheHooks) {
    storeToken(kHexToken);
    InstallRun r = install();
    expectInstalled(r);
    const std::string c = commandFor(kHexToken);
    std::string escaped = c;
    for (auto [from, to] : {std::pair{">", "\\u003e"}, std::pair{"&", "\\u0026"}}) {
        for (auto at = escaped.find(from); at != std::string::npos; at = escaped.find(from, at)) {
            escaped.replace(at, 1, to);
        }
    }
    const std::string entry =
        "      {\n        \"hooks\": [\n          {\n            \"command\": \"" + escaped +
        "\",\n            \"type\": \"command\"\n          }\n        ]\n      }\n";
    EXPECT_EQ(test::slurp(settingsPath()), "{\n  \"hooks\": {\n    \"Notification\": [\n" + entry +
                                               "    ],\n    \"Stop\": [\n" + entry +
                                               "    ]\n  }\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((env.home() + "/.claude").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallHooksTest, NoTokenFileCreatesOneAndUsesIt) {
    // --token is one of the daemon's flags, which install-hooks takes but for --listen ignores.
    InstallRun r = install({"--token", "ignored"});
    expectInstalled(r);
    std::string token(trimSpace(test::slurp(env.stateDir() + "/hook-token")));
    ASSERT_EQ(token.size(), 16u);
    struct stat st {};
    ASSERT_EQ(::stat((env.stateDir() + "/hook-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(settings()["hooks"]["Stop"], json::array({ours(token)}));
    EXPECT_EQ(test::slurp(settingsPath()).find("ignored"), std::string::npos);
}

// The hook command posts to the port of the daemon's --listen, always on 127.0.0.1; without
// --listen the command is the default one, byte for byte.
TEST_F(InstallHooksTest, ListenPortGoesIntoTheCommand) {
    storeToken(kHexToken);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string port;   // in the installed command, when status is 0
        std::string error;  // in standard error, otherwise
    };
    const std::vector<Case> cases = {
        {{}, 0, "8787", ""},
        {{"--listen", "127.0.0.1:9000"}, 0, "9000", ""},
        {{"--listen", "0.0.0.0:8788"}, 0, "8788", ""},
        {{"--listen=:9100"}, 0, "9100", ""},
        {{"-listen", "[::1]:9001"}, 0, "9001", ""},
        {{"--listen", "192.0.2.7:8787"}, 0, "8787", ""},
        {{"--listen", "localhost:65535"}, 0, "65535", ""},
        // The daemon's other flags are taken, so its own options can be passed unchanged.
        {{"--relay", "wss://r.example", "--name", "box", "--listen", "127.0.0.1:9002", "--cmd",
          "sh", "--session", "s", "--token", "ignored"},
         0,
         "9002",
         ""},
        {{"--listen", "127.0.0.1"},
         2,
         "",
         "invalid value \"127.0.0.1\" for flag -listen: missing port in address\nUsage of "
         "install-hooks:"},
        {{"--listen", "127.0.0.1:"}, 2, "", "for flag -listen: invalid port"},
        {{"--listen", "127.0.0.1:0"}, 2, "", "for flag -listen: invalid port"},
        {{"--listen", "127.0.0.1:65536"}, 2, "", "for flag -listen: invalid port"},
        {{"--listen", "127.0.0.1:http"}, 2, "", "for flag -listen: invalid port"},
        {{"--listen", "127.0.0.1:+80"}, 2, "", "for flag -listen: invalid port"},
        {{"--bogus"}, 2, "", "flag provided but not defined: -bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::filesystem::remove(settingsPath());
        InstallRun r = install(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(settingsPath()));
            continue;
        }
        expectInstalled(r);
        for (const char* event : {"Notification", "Stop"}) {
            EXPECT_EQ(settings()["hooks"][event], json::array({ours(kHexToken, c.port)}));
        }
    }
    EXPECT_EQ(hookCommand(kHexToken, 9000, env.stateDir() + "/hook-misses"),
              commandFor(kHexToken, "9000"));
}

// The connection token opens a shell through /ws: it never goes into the settings file, which
// other programs read, nor onto curl's command line, which every local user can read.
TEST_F(InstallHooksTest, ConnectionTokenNeverGoesIntoTheSettingsFile) {
    ASSERT_TRUE(mkdirAll(env.stateDir(), 0700).ok());
    test::spit(env.stateDir() + "/token", "c0ffee0123456789\n");
    expectInstalled(install());
    const std::string hookToken(trimSpace(test::slurp(env.stateDir() + "/hook-token")));
    ASSERT_EQ(hookToken.size(), 16u);
    EXPECT_NE(hookToken, "c0ffee0123456789");
    EXPECT_EQ(test::slurp(settingsPath()).find("c0ffee0123456789"), std::string::npos);
    EXPECT_EQ(settings()["hooks"]["Stop"], json::array({ours(hookToken)}));
    EXPECT_EQ(test::slurp(env.stateDir() + "/token"), "c0ffee0123456789\n");
}

TEST_F(InstallHooksTest, KeepsEverythingElseAndPutsOursLast) {
    storeToken(kHexToken);
    writeSettings(R"j({
      "model": "opus", "env": {"B": "2", "A": "1"}, "big": 12345678901234567890, "f": 0.1,
      "permissions": {"allow": ["Bash(ls:*)"]},
      "hooks": {
        "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo pre"}]}],
        "Notification": [
          {"hooks": [{"type": "command", "command": "curl 'http://127.0.0.1:8787/hook?token=old'"}]},
          {"hooks": [{"type": "command", "command": "beep <&2"}]}
        ],
        "Stop": [
          {"hooks": [{"type": "command", "command": "say done"}]},
          {"matcher": "", "hooks": [{"type": "command", "command": "notify-send stop"}]}
        ]
      }
    })j");
    ::chmod(settingsPath().c_str(), 0644);
    expectInstalled(install());

    json want = json::parse(R"j({
      "model": "opus", "env": {"B": "2", "A": "1"}, "big": 12345678901234567890, "f": 0.1,
      "permissions": {"allow": ["Bash(ls:*)"]},
      "hooks": {
        "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo pre"}]}],
        "Notification": [{"hooks": [{"type": "command", "command": "beep <&2"}]}],
        "Stop": [
          {"hooks": [{"type": "command", "command": "say done"}]},
          {"matcher": "", "hooks": [{"type": "command", "command": "notify-send stop"}]}
        ]
      }
    })j");
    want["hooks"]["Notification"].push_back(ours(kHexToken));
    want["hooks"]["Stop"].push_back(ours(kHexToken));
    EXPECT_EQ(settings(), want);
    std::string text = test::slurp(settingsPath());
    // Members sorted by name, two spaces per level, large integers kept exactly.
    EXPECT_EQ(text.rfind("{\n  \"big\": 12345678901234567890,\n  \"env\": {\n    \"A\": \"1\",", 0),
              0u)
        << text;
    EXPECT_NE(text.find(R"("beep \u003c\u00262")"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The replacement leaves no temporary file behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(env.home() + "/.claude")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Numbers of the user's settings come back in the shortest form that reads the same: floating-point
// numbers from their value, integers exactly as they were.
TEST_F(InstallHooksTest, NumbersAreWrittenInTheirShortestForm) {
    storeToken(kHexToken);
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"1.0", "1"},
        {"1e3", "1000"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"-0.0", "-0"},
        {"0.0", "0"},
        {"123456789.125", "123456789.125"},
        {"2.50e1", "25"},
        {"1e20", "100000000000000000000"},
        {"1e21", "1e+21"},
        {"1e-6", "0.000001"},
        {"1e-7", "1e-7"},
        {"1.25E-10", "1.25e-10"},
        {"18446744073709551616", "18446744073709552000"},
        {"12345678901234567890", "12345678901234567890"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"7", "7"},
        {"-0", "0"},
    };
    // One settings file with every case, as members "n00", "n01", ... (sorted as they are listed).
    std::string content = "{";
    std::string want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = std::string(i < 10 ? "n0" : "n") + std::to_string(i);
        content += std::string(i == 0 ? "" : ", ") + "\"" + name + "\": " + cases[i].in;
        want += std::string("  \"") + name + "\": " + cases[i].out + ",\n";
    }
    content += ", \"nested\": {\"list\": [1.0, 1e-7, {\"x\": 1e3}]}}";
    writeSettings(content);
    expectInstalled(install());
    std::string text = test::slurp(settingsPath());
    const std::string hooksEnd = "    ]\n  },\n";
    auto start = text.find(hooksEnd);
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_EQ(text.substr(start + hooksEnd.size()),
              want +
                  "  \"nested\": {\n    \"list\": [\n      1,\n      1e-7,\n      {\n"
                  "        \"x\": 1000\n      }\n    ]\n  }\n}\n")
        << text;
}

TEST_F(InstallHooksTest, RunningAgainLeavesOneEntryWithTheLatestToken) {
    storeToken("1111111111111111");
    writeSettings(
        R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})");
    expectInstalled(install());
    storeToken("2222222222222222");
    expectInstalled(install());
    expectInstalled(install());
    json hooks = settings()["hooks"];
    EXPECT_EQ(hooks["Notification"], json::array({ours("2222222222222222")}));
    EXPECT_EQ(hooks["Stop"], json::array({foreign("say done"), ours("2222222222222222")}));
    EXPECT_EQ(test::slurp(settingsPath()).find("1111"), std::string::npos);
}

TEST_F(InstallHooksTest, ForeignHooksInsideAnEntryOfOursAreKeptInPlace) {
    storeToken(kHexToken);
    json old = ours("old");
    old["matcher"] = "";
    old["hooks"].push_back({{"type", "command"}, {"command", "afplay done.aiff"}});
    json second = ours("old");  // an exact entry of ours: replaced
    json foreignFirst = foreign("beep");
    foreignFirst["hooks"].push_back({{"type", "command"}, {"command", commandFor("old")}});
    json doc{{"hooks",
              {{"Stop", json::array({old, foreign("say done"), second})},
               {"Notification", json::array({foreignFirst})}}}};
    writeSettings(doc.dump());
    expectInstalled(install());

    json kept{{"matcher", ""},
              {"hooks", json::array({{{"type", "command"}, {"command", "afplay done.aiff"}}})}};
    EXPECT_EQ(settings()["hooks"]["Stop"],
              json::array({kept, foreign("say done"), ours(kHexToken)}));
    // The first hook of an entry decides whether it is ours; a foreign first hook keeps it whole.
    EXPECT_EQ(settings()["hooks"]["Notification"], json::array({foreignFirst, ours(kHexToken)}));
}

TEST_F(InstallHooksTest, HooksOfTheWrongKindAreReplaced) {
    storeToken(kHexToken);
    writeSettings(R"({"hooks": {"Stop": {"not": "an array"}, "Other": 1}, "x": [1]})");
    expectInstalled(install());
    json want{{"x", json::array({1})},
              {"hooks",
               {{"Other", 1},
                {"Stop", json::array({ours(kHexToken)})},
                {"Notification", json::array({ours(kHexToken)})}}}};
    EXPECT_EQ(settings(), want);
    writeSettings(R"({"hooks": "none"})");
    expectInstalled(install());
    EXPECT_EQ(settings()["hooks"]["Stop"], json::array({ours(kHexToken)}));
}

TEST_F(InstallHooksTest, NullFileIsTreatedAsEmpty) {
    storeToken(kHexToken);
    writeSettings("null\n");
    expectInstalled(install());
    json want{{"hooks",
               {{"Notification", json::array({ours(kHexToken)})},
                {"Stop", json::array({ours(kHexToken)})}}}};
    EXPECT_EQ(settings(), want);
}

TEST_F(InstallHooksTest, InvalidFileIsAnErrorAndStaysUntouched) {
    storeToken(kHexToken);
    const char* contents[] = {
        "{\"model\": \"opus\",}\n", "",          "   \n", "[1, 2]", "\"text\"", "42", "true",
        "{\"a\": 1} {\"b\": 2}",    "{\"a\": 1",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        writeSettings(content);
        ::chmod(settingsPath().c_str(), 0644);
        InstallRun r = install();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(settingsPath() + " is not valid JSON: "), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(test::slurp(settingsPath()), content);
        struct stat st {};
        ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

// The error tells where the file is broken and never quotes it: a settings file holds secrets.
TEST_F(InstallHooksTest, InvalidFileErrorNamesThePlaceNotTheContent) {
    storeToken(kHexToken);
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // after "PATH is not valid JSON: "
    };
    const std::vector<Case> cases = {
        {"unterminated string", "{\n  \"env\": {\n    \"API_KEY\": \"sk-secret-123\n  }\n}\n",
         "syntax error at line 3, column 30: invalid string: control character U+000A (LF) must "
         "be escaped to \\u000A or \\n"},
        {"bad literal", "{\n  \"apiKey\": \"sk-secret-123\",\n  \"on\": tru\n}\n",
         "syntax error at line 3, column 12: invalid literal"},
        {"secret as a bare word", "{\"apiKey\": sk-secret-123}",
         "syntax error at line 1, column 12: invalid literal"},
        {"trailing comma", "{\n  \"apiKey\": \"sk-secret-123\",\n}\n",
         "syntax error at line 3, column 1: unexpected '}'; expected string literal"},
        {"control character in a string", "{\"apiKey\": \"sk-secret-\t123\"}",
         "syntax error at line 1, column 23: invalid string: control character U+0009 (HT) must "
         "be escaped to \\u0009 or \\t"},
        {"truncated file", "{\"apiKey\": \"sk-secret-123",
         "syntax error at line 1, column 26: invalid string: missing closing quote"},
        {"truncated after the secret", "{\"apiKey\": \"sk-secret-123\"",
         "syntax error at line 1, column 27: unexpected end of input; expected '}'"},
        {"bad escape", "{\"apiKey\": \"sk-secret-\\x123\"}",
         "syntax error at line 1, column 24: invalid string: forbidden character after backslash"},
        {"number out of range", "{\"n\": 1e999, \"apiKey\": \"sk-secret-123\"}",
         "number out of range at line 1, column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.content);
        ::chmod(settingsPath().c_str(), 0644);
        InstallRun r = install();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(settingsPath() + " is not valid JSON: " + c.error + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("sk-secret"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(test::slurp(settingsPath()), c.content);
        struct stat st {};
        ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST_F(InstallHooksTest, UnreadableFileIsAnErrorNotAFreshStart) {
    storeToken(kHexToken);
    ASSERT_TRUE(mkdirAll(settingsPath(), 0755).ok());  // exists, but cannot be read as a file
    InstallRun r = install();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(settingsPath()), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(settingsPath()));
}

TEST_F(InstallHooksTest, TokenThatNeedsEscapingStaysOneShellWord) {
    storeToken("it's a b&c#d+e");
    expectInstalled(install());
    std::string cmd = settings()["hooks"]["Stop"][0]["hooks"][0]["command"];
    EXPECT_EQ(cmd, commandFor("it%27s%20a%20b%26c%23d%2Be"));
}

TEST_F(InstallHooksTest, SymbolicLinkStaysALink) {
    storeToken(kHexToken);
    ASSERT_TRUE(mkdirAll(env.home() + "/dotfiles", 0755).ok());
    ASSERT_TRUE(mkdirAll(env.home() + "/.claude", 0755).ok());
    test::spit(env.home() + "/dotfiles/claude.json", R"({"model": "opus"})");
    ASSERT_EQ(::symlink("../dotfiles/claude.json", settingsPath().c_str()), 0);
    expectInstalled(install());
    EXPECT_TRUE(std::filesystem::is_symlink(settingsPath()));
    json doc = json::parse(test::slurp(env.home() + "/dotfiles/claude.json"));
    EXPECT_EQ(doc["model"], "opus");
    EXPECT_EQ(doc["hooks"]["Stop"], json::array({ours(kHexToken)}));
}

}  // namespace
}  // namespace ostrel
