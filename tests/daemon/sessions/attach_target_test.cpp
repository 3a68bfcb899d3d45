// Attach targets: the table of targets, then the commands run by a real tmux.
#include "daemon/sessions/attach_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/config/settings.h"
#include "daemon/platform/os/process.h"
#include "tests/daemon/sessions/sessions_fixture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using Args = std::vector<std::string>;

TEST(CommandForTarget, TableOfTargets) {
    struct Case {
        std::string target;
        Args want;
    };
    const Case cases[] = {
        {"tmux:work", {"new-session", "-A", "-s", "work", "claude"}},
        {"tmux:", {"new-session", "-A", "-s", "", "claude"}},
        {"tmux:my \"quoted\" 'name' with spaces",
         {"new-session", "-A", "-s", "my \"quoted\" 'name' with spaces", "claude"}},
        {"tmux:a:b", {"new-session", "-A", "-s", "a:b", "claude"}},
        {"resume:8f14e45f-ceea-467a:/Users/ana/app",
         {"new-session", "-A", "-s", "ostrel-8f14e45f", "-c", "/Users/ana/app", "claude",
          "--resume", "8f14e45f-ceea-467a"}},
        {"resume:abc:", {"new-session", "-A", "-s", "ostrel-abc", "claude", "--resume", "abc"}},
        {"resume:12345678:/x",
         {"new-session", "-A", "-s", "ostrel-12345678", "-c", "/x", "claude", "--resume",
          "12345678"}},
        // Identifiers sharing their first 8 bytes share the tmux session.
        {"resume:12345678-second:/y",
         {"new-session", "-A", "-s", "ostrel-12345678", "-c", "/y", "claude", "--resume",
          "12345678-second"}},
        {"resume:id:/dir:with:colons",
         {"new-session", "-A", "-s", "ostrel-id", "-c", "/dir:with:colons", "claude", "--resume",
          "id"}},
        {"resume:it's \"xy\":/My Documents/it's \"here\"",
         {"new-session", "-A", "-s", "ostrel-it's \"xy", "-c", "/My Documents/it's \"here\"",
          "claude", "--resume", "it's \"xy\""}},
        // "#" starts a tmux format in -s and -c; doubled, tmux reads it literally.
        {"tmux:#(reboot)", {"new-session", "-A", "-s", "##(reboot)", "claude"}},
        {"resume:a#b:/dir/#{pane_id}",
         {"new-session", "-A", "-s", "ostrel-a##b", "-c", "/dir/##{pane_id}", "claude", "--resume",
          "a#b"}},
        // Forms that fall back to the default session.
        {"resume:abc", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"resume::/x", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"resume:", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"new", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"TMUX:work", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {"Resume:abc:/x", {"new-session", "-A", "-s", "ostrel", "claude"}},
        {" tmux:work", {"new-session", "-A", "-s", "ostrel", "claude"}},
    };
    // Every command starts with "-u", so tmux speaks UTF-8 whatever the locale.
    auto withUtf8 = [](Args args) {
        args.insert(args.begin(), "-u");
        return args;
    };
    for (const auto& c : cases) {
        Command cmd = commandForTarget("/opt/T/tmux", c.target);
        EXPECT_EQ(cmd.program, "/opt/T/tmux") << c.target;
        EXPECT_EQ(cmd.args, withUtf8(c.want)) << c.target;
    }

    // The settings in effect: --cmd is always one argument, whatever it holds.
    test::ScopedSettings s("my session", "claude --model opus");
    EXPECT_EQ(commandForTarget("T", "other").args,
              withUtf8(Args{"new-session", "-A", "-s", "my session", "claude --model opus"}));
    EXPECT_EQ(commandForTarget("T", "tmux:x").args,
              withUtf8(Args{"new-session", "-A", "-s", "x", "claude --model opus"}));
    EXPECT_EQ(commandForTarget("T", "resume:id:/d").args,
              withUtf8(Args{"new-session", "-A", "-s", "ostrel-id", "-c", "/d",
                            "claude --model opus", "--resume", "id"}));
}

// Starts the command as the relay attach does (on a pseudo-terminal) and ends the client once
// the session exists; the session keeps running in the server.
void startAndDetach(const test::TestEnv& env, const Command& cmd, const std::string& session) {
    auto child = startOnPty(cmd.program, cmd.args, environWith("TERM", "xterm-256color"), 24, 80);
    ASSERT_TRUE(child.ok()) << child.message();
    EXPECT_TRUE(test::eventually([&] { return env.hasSession(session); })) << session;
    killAndReap(child->pid);
    ::close(child->master);
}

// Names, directories and identifiers with spaces, quotes, "$(...)" and "#(...)" reach tmux and
// the assistant as they are: nothing is interpreted by a shell or by tmux's formats.
TEST(CommandForTarget, RealTmuxTakesArgumentsLiterally) {
    test::TestEnv env;
    auto tmux = tmuxPath();
    ASSERT_TRUE(tmux.ok());
    const std::string bin = env.root() + "/bin", record = env.root() + "/record";
    std::filesystem::create_directories(bin);
    // A stand-in assistant that writes down where and with what it was started.
    test::writeScript(bin + "/claude",
                      "{ printf 'cwd=%s\\n' \"$(pwd -P)\"; for a in \"$@\"; do "
                      "printf 'arg=%s\\n' \"$a\"; done; echo end; } >> '" +
                          record + "'\nexec sleep 60\n");
    test::ScopedPath path(bin, false);
    const std::string pwned = env.root() + "/pwned";

    const std::string name = "it's a \"quoted\" name #(touch " + pwned + ")";
    startAndDetach(env, commandForTarget(*tmux, "tmux:" + name), name);
    EXPECT_TRUE(
        test::eventually([&] { return test::slurp(record).find("end\n") != std::string::npos; }));

    const std::string dir = env.root() + "/work dir 'q' \"d\":colon #(touch " + pwned + ")";
    std::filesystem::create_directories(dir);
    const std::string id = "id 'q' \"d\" $(touch " + pwned + ")";
    startAndDetach(env, commandForTarget(*tmux, "resume:" + id + ":" + dir), "ostrel-id 'q' \"");
    const std::string want =
        "cwd=" + std::filesystem::canonical(dir).string() + "\narg=--resume\narg=" + id + "\nend\n";
    EXPECT_TRUE(test::eventually([&] { return test::slurp(record).ends_with(want); }))
        << test::slurp(record);

    EXPECT_EQ(env.tmux({"list-sessions", "-F", "#{session_name}"}), name + "\nostrel-id 'q' \"\n");
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

}  // namespace
}  // namespace ostrel
