// The systemd user unit's command line as systemd builds it from daemon.env, and the real daemon
// started with it. No user manager runs here, so the unit's ExecStart is expanded by the rules
// that systemd.service(5) and systemd.exec(5) document:
//   - specifiers: %h the home directory, %H the host name, %% a percent sign;
//   - Environment= assignments first, then EnvironmentFile=, whose assignments override them;
//     in the file a double-quoted value loses its quotes and keeps its spaces (a backslash
//     escapes " \ ` and $ there), an unquoted value keeps inner spaces and loses surrounding ones
//     (a backslash escapes any character);
//   - in ExecStart, a word that is exactly $NAME becomes the value split at white space (no word
//     when empty; quotes in the value are plain characters), and ${NAME} is replaced by the value
//     inside its word, which stays one argument.
// Where systemd-analyze is installed, the unit is also verified by it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "daemon/platform/os/process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel::test {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

std::string unitText() {
    std::string unit =
        slurp(std::string(OSTREL_SOURCE_DIR) + "/packaging/ostrel-daemon.service.in");
    const std::string placeholder = "@OSTREL_UNIT_BINDIR@";
    auto at = unit.find(placeholder);
    if (at != std::string::npos) unit.replace(at, placeholder.size(), OSTREL_BIN_DIR);
    return unit;
}

std::string hostName() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string specifiers(const std::string& text, const std::string& home) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'h') {
            out += home;
        } else if (c == 'H') {
            out += hostName();
        } else if (c == '%') {
            out += '%';
        } else {
            ADD_FAILURE() << "specifier %" << c << " not covered by this test";
        }
    }
    return out;
}

// The values of every "Key=" line of the unit, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

// One assignment "NAME=VALUE" of an environment file, by systemd's rules for such files.
void parseEnvLine(const std::string& line, Env& env) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#' || line[start] == ';') return;
    auto eq = line.find('=', start);
    ASSERT_NE(eq, std::string::npos) << line;
    std::string name = line.substr(start, eq - start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    std::string rest = line.substr(eq + 1);
    std::string value;
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string::npos) {
        env[name] = "";
        return;
    }
    if (rest[i] == '"' || rest[i] == '\'') {
        const char quote = rest[i];
        for (++i; i < rest.size() && rest[i] != quote; ++i) {
            // Inside double quotes a backslash escapes only " \ ` and $.
            if (quote == '"' && rest[i] == '\\' && i + 1 < rest.size() &&
                std::string_view("\"\\`$").find(rest[i + 1]) != std::string_view::npos) {
                ++i;
            }
            value += rest[i];
        }
        ASSERT_LT(i, rest.size()) << "unterminated quote: " << line;
    } else {
        for (; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            value += rest[i];
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
    }
    env[name] = value;
}

// The argument vector that systemd runs for the unit with `envFile` as daemon.env ("" for none).
Args expandExecStart(const std::string& unit, const std::string& home, const std::string& envFile) {
    Env env;
    for (const std::string& assignment : unitValues(unit, "Environment")) {
        parseEnvLine(specifiers(assignment, home), env);
    }
    std::istringstream file(envFile);
    for (std::string line; std::getline(file, line);)
        parseEnvLine(line, env);

    auto exec = unitValues(unit, "ExecStart");
    EXPECT_EQ(exec.size(), 1u);
    if (exec.empty()) return {};
    const std::string line = specifiers(exec.front(), home);
    EXPECT_EQ(line.find_first_of("\"'\\"), std::string::npos) << "quoting not covered: " << line;
    Args argv;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
            std::istringstream split(env[word.substr(1)]);
            for (std::string piece; split >> piece;)
                argv.push_back(piece);
            continue;
        }
        for (size_t at; (at = word.find("${")) != std::string::npos;) {
            auto end = word.find('}', at);
            EXPECT_NE(end, std::string::npos) << word;
            if (end == std::string::npos) break;
            word.replace(at, end + 1 - at, env[word.substr(at + 2, end - at - 2)]);
        }
        argv.push_back(word);
    }
    return argv;
}

TEST(UserUnit, DaemonEnvBecomesTheDaemonsArguments) {
    TestEnv env;
    const std::string unit = unitText();
    const std::string daemon = std::string(OSTREL_BIN_DIR) + "/ostrel-daemon";
    const std::string relay = "ws://127.0.0.1:" + std::to_string(freePort());
    const std::string local =
        "--listen 127.0.0.1:" + std::to_string(freePort()) + " --token t --cmd sh";
    // The shipped example, pointed at a relay on loopback, with flags that keep the test local.
    std::string example = slurp(std::string(OSTREL_SOURCE_DIR) + "/packaging/daemon.env.example");
    const std::string exampleRelay = "wss://relay.example.com";
    ASSERT_NE(example.find(exampleRelay), std::string::npos);
    example.replace(example.find(exampleRelay), exampleRelay.size(), relay);

    struct Case {
        std::string what;
        std::string envFile;
        int exitStatus;      // -1: the daemon runs
        std::string logged;  // in its log
    };
    const std::vector<Case> cases = {
        {"the example", example + "OSTREL_ARGS=\"" + local + "\"\n", -1,
         "ostrel-daemon \"Build Box\" listening on"},
        {"unquoted name", "OSTREL_NAME=My  Laptop \nOSTREL_ARGS=" + local + "\n", -1,
         "ostrel-daemon \"My  Laptop\" listening on"},
        {"no relay, no name", "OSTREL_ARGS=\"" + local + "\"\n", -1,
         "ostrel-daemon \"" + hostName() + "\" listening on"},
        {"flags in OSTREL_ARGS come last and win",
         "OSTREL_NAME=\"Build Box\"\nOSTREL_ARGS=\"--relay " + relay + " --name buildbox " + local +
             "\"\n",
         -1, "ostrel-daemon \"buildbox\" listening on"},
        // A name with a space in OSTREL_ARGS is split in two, quotes or not: the daemon says so
        // and ends with the status that keeps systemd from restarting it.
        {"spaced name in OSTREL_ARGS",
         "OSTREL_ARGS=\"--name \\\"My Laptop\\\" --relay " + relay + " " + local + "\"\n", 2,
         "unexpected argument: Laptop\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Args argv = expandExecStart(unit, env.home(), c.envFile);
        ASSERT_GE(argv.size(), 3u);
        EXPECT_EQ(argv[0], daemon);
        ChildProcess p(argv[0], Args(argv.begin() + 1, argv.end()), env.root());
        if (c.exitStatus >= 0) {
            EXPECT_EQ(p.wait(), c.exitStatus);
            EXPECT_NE(p.err().find(c.logged), std::string::npos) << p.err();
            continue;
        }
        EXPECT_TRUE(p.waitForErr(c.logged)) << p.err();
        const bool relayMode = c.envFile.find(relay) != std::string::npos;
        EXPECT_EQ(p.err().find("relay mode on: " + relay + " room ") != std::string::npos,
                  relayMode)
            << p.err();
        p.signal(SIGTERM);
        EXPECT_TRUE(p.wait().has_value());
    }
    EXPECT_EQ(expandExecStart(unit, env.home(), "OSTREL_NAME=\"Build Box\"\n"),
              (Args{daemon, "--relay=", "--name=Build Box"}));
}

// What only a running systemd would show: it signals the daemon alone on stop and restart, so
// the tmux server that the daemon started (in the service's control group) survives; a
// command-line error is not restarted; a user manager has no network-online.target.
TEST(UserUnit, ServiceSettings) {
    const std::string unit = unitText();
    EXPECT_EQ(unitValues(unit, "KillMode"), Args{"process"});
    EXPECT_EQ(unitValues(unit, "RestartPreventExitStatus"), Args{"2"});
    EXPECT_EQ(unitValues(unit, "Restart"), Args{"on-failure"});
    for (const char* key : {"After", "Wants", "Requires"}) {
        for (const std::string& value : unitValues(unit, key)) {
            EXPECT_EQ(value.find("network"), std::string::npos) << key << "=" << value;
        }
    }

    auto analyze = lookPath("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze not installed; the unit was not verified";
    TestEnv env;
    const std::string path = env.root() + "/ostrel-daemon.service";
    spit(path, unit);
    ChildProcess verify(*analyze, {"verify", "--man=no", path}, env.root());
    EXPECT_EQ(verify.wait(60), 0) << verify.out() << verify.err();
}

}  // namespace
}  // namespace ostrel::test
