// "tmux" entries: from a real, isolated tmux server, and from a stand-in tmux whose output the test
// chooses, for what a real server never prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/config/settings.h"
#include "daemon/platform/os/process.h"
#include "daemon/sessions/catalogue.h"
#include "tests/daemon/sessions/sessions_fixture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using namespace std::chrono;

const std::string kDot = " \u00b7 ";

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

TEST(TmuxSessions, RealServerWindowsAttachedStateAndOrder) {
    test::TestEnv env;
    auto tmux = lookPath("tmux");
    ASSERT_TRUE(tmux.ok());
    EXPECT_TRUE(listTmuxSessions().empty()) << "no server runs yet";

    for (const std::string name : {"two", "one", " lead", "it's \"quoted\" too"}) {
        env.tmux({"new-session", "-d", "-s", name});
        ASSERT_TRUE(env.hasSession(name)) << name;
    }
    env.tmux({"new-window", "-d", "-t", "=two"});
    // A client on a terminal of its own makes "one" attached.
    auto client = startOnPty(*tmux, {"attach-session", "-t", "=one"},
                             environWith("TERM", "xterm-256color"), 24, 80);
    ASSERT_TRUE(client.ok()) << client.message();
    EXPECT_TRUE(test::eventually([&] {
        return env.tmux({"list-sessions", "-F", "#{session_name}:#{session_attached}"})
                   .find("one:1") != std::string::npos;
    }));

    auto items = listTmuxSessions();
    killAndReap(client->pid);
    ::close(client->master);

    std::vector<std::string> want = {
        "tmux | tmux: lead |  lead | 1 window" + kDot + "detached" + kDot + "just now",
        "tmux | tmux:it's \"quoted\" too | it's \"quoted\" too | 1 window" + kDot + "detached" +
            kDot + "just now",
        "tmux | tmux:one | one | 1 window" + kDot + "attached" + kDot + "just now",
        "tmux | tmux:two | two | 2 windows" + kDot + "detached" + kDot + "just now",
    };
    EXPECT_EQ(test::describe(items), want);
}

TEST(TmuxSessions, TableOfListOutputs) {
    test::TestEnv env;
    const std::string bin = env.root() + "/bin";
    std::filesystem::create_directories(bin);
    test::ScopedPath path(bin, false);
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto ago = [&](long s) { return std::to_string(now - s); };

    struct Case {
        const char* name;
        std::string output;
        int exitStatus;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one and two windows with ages",
         join({"a\t1\tattached\t" + ago(300), "b\t2\tdetached\t" + ago(7200)}),
         0,
         {"tmux | tmux:a | a | 1 window" + kDot + "attached" + kDot + "5m",
          "tmux | tmux:b | b | 2 windows" + kDot + "detached" + kDot + "2h"}},
        {"non-numeric activity leaves the age out",
         join({"c\t3\tdetached\tsoon", "d\t1\tdetached\t 5", "e\t1\tdetached\t1e3",
               "f\t1\tdetached\t99999999999999999999", "g\t1\tdetached\t"}),
         0,
         {"tmux | tmux:c | c | 3 windows" + kDot + "detached",
          "tmux | tmux:d | d | 1 window" + kDot + "detached",
          "tmux | tmux:e | e | 1 window" + kDot + "detached",
          "tmux | tmux:f | f | 1 window" + kDot + "detached",
          "tmux | tmux:g | g | 1 window" + kDot + "detached"}},
        {"short lines and blank lines skipped, extra fields ignored",
         join(
             {"", "   ", "short\t1\tdetached", "x\t1\tdetached\t" + ago(30) + "\textra\tmore", ""}),
         0,
         {"tmux | tmux:x | x | 1 window" + kDot + "detached" + kDot + "just now"}},
        {"window count as written, signed activity",
         join({"h\t01\tattached\t+" + ago(120), "i\t0\tdetached\t" + ago(3 * 86400 + 5)}),
         0,
         {"tmux | tmux:h | h | 01 windows" + kDot + "attached" + kDot + "2m",
          "tmux | tmux:i | i | 0 windows" + kDot + "detached" + kDot + "3d"}},
        {"activity at the limits of 64 bits",
         join({"old\t1\tdetached\t-9223372036854775808", "new\t1\tdetached\t9223372036854775807"}),
         0,
         {"tmux | tmux:old | old | 1 window" + kDot + "detached" + kDot + "106751d",
          "tmux | tmux:new | new | 1 window" + kDot + "detached" + kDot + "just now"}},
        {"white space leading the first name is kept",
         join({" lead\t1\tdetached\tx"}),
         0,
         {"tmux | tmux: lead |  lead | 1 window" + kDot + "detached"}},
        {"non-zero exit gives nothing", join({"a\t1\tattached\t" + ago(1)}), 1, {}},
        {"no output", "", 0, {}},
    };
    const std::string outFile = env.root() + "/out", argsFile = env.root() + "/args";
    test::writeScript(bin + "/tmux", "printf '%s\\n' \"$@\" > '" + argsFile + "'\ncat '" + outFile +
                                         "'\nexit \"$(cat '" + outFile + ".status')\"\n");
    for (const auto& c : cases) {
        test::spit(outFile, c.output);
        test::spit(outFile + ".status", std::to_string(c.exitStatus));
        auto items = listTmuxSessions();
        EXPECT_EQ(test::describe(items), c.want) << c.name;
    }
    EXPECT_EQ(test::slurp(argsFile),
              "-u\nlist-sessions\n-F\n#{session_name}\t#{session_windows}\t"
              "#{?session_attached,attached,detached}\t#{session_activity}\n");
}

}  // namespace
}  // namespace ostrel
