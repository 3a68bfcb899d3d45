// A --listen value that is not HOST:PORT with a port from 0 to 65535 is a command-line error of
// both listening programs, before either logs that it listens (a port above 65535 used to be cut
// down to another port, 99999 to 34463, and logged as the one asked for).
#include <gtest/gtest.h>

#include "tests/integration/daemon_fixture.h"

namespace ostrel::test {
namespace {

TEST(ListenFlag, BadValuesAreUsageErrorsOfTheDaemonAndTheRelay) {
    struct Case {
        const char* value;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:99999", "port out of range"},
        {"127.0.0.1:65536", "port out of range"},
        {"127.0.0.1:4294967297", "port out of range"},
        {"127.0.0.1:http", "invalid port"},
        {"127.0.0.1:-1", "invalid port"},
        {"127.0.0.1:", "invalid port"},
        {"127.0.0.1", "missing port in address"},
        {"300.0.0.1:8787", "invalid host"},
        {"127.1:8787", "invalid host"},
        {"::1:8787", "invalid host"},
        {"[::1:8787", "invalid host"},
        {"[127.0.0.1]:8787", "invalid host"},
        {"bad host:8787", "invalid host"},
    };
    TestEnv env;
    struct Program {
        const char* name;
        std::vector<std::string> extra;
    };
    const std::vector<Program> programs = {
        {"ostrel-daemon", {"--token", "t", "--cmd", "sh"}},
        {"ostrel-relay", {"--web", "none", "--state", env.root() + "/relay-state"}},
    };
    for (const auto& program : programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program.name) + " --listen " + c.value);
            std::vector<std::string> args = {"--listen", c.value};
            args.insert(args.end(), program.extra.begin(), program.extra.end());
            ChildProcess p(binPath(program.name), args, env.root());
            EXPECT_EQ(p.wait(), 2);
            EXPECT_NE(p.err().find("invalid value \"" + std::string(c.value) +
                                   "\" for flag -listen: " + c.reason + "\n"),
                      std::string::npos)
                << p.err();
            EXPECT_EQ(p.err().find("listening"), std::string::npos) << p.err();
        }
    }
    // The relay's metrics listener reads its address the same way.
    ChildProcess p(binPath("ostrel-relay"),
                   {"--listen", "127.0.0.1:0", "--web", "none", "--state",
                    env.root() + "/relay-state", "--metrics-listen", "127.0.0.1:99999"},
                   env.root());
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("for flag -metrics-listen: port out of range"), std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("listening"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace ostrel::test
