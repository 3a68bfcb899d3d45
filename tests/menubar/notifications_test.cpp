// Notifications from the tray: the assistant's hooks read from its settings file, "Set Up
// Notifications…" running the real install-hooks in a private HOME, and the readiness line for
// each missing piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "menubar/assistant_hooks.h"
#include "menubar/daemon_output.h"
#include "menubar/hook_setup.h"
#include "menubar/notification_readiness.h"
#include "tests/menubar/hook_setup_fixture.h"

namespace ostrel::test {
namespace {

// A settings file with one event entry of ours per event, posting to `port` with `token`.
QByteArray settingsWith(const QString& port, const QString& token, const QString& extra = {}) {
    const QString command = QStringLiteral(
                                "if command -v curl >/dev/null 2>&1; then curl -s -m 2 -X POST "
                                "--data-binary @- 'http://127.0.0.1:%1/hook?token=%2' >/dev/null "
                                "2>&1; else { echo 'curl not found' >>'/h/.ostrel/hook-misses'; } "
                                "2>/dev/null; fi; true")
                                .arg(port, token);
    const QString entry =
        QStringLiteral(R"({"hooks":[{"type":"command","command":"%1"}]})").arg(command);
    return QStringLiteral(R"({"hooks":{%3"Notification":[%1],"Stop":[%2]}})")
        .arg(entry, entry, extra)
        .toUtf8();
}

TEST(AssistantHooks, CheckOfTheSettingsFile) {
    const QStringList tokens = {"0123456789abcdef", "c0ffee"};
    const QByteArray onlyStop =
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"curl 'http://127.0.0.1:8787/hook?token=c0ffee'"}]}]}})";
    struct Case {
        const char* name;
        QByteArray text;
        bool exists;
        HookState state;
        int port;
        QString problem;
    } cases[] = {
        {"no file", "", false, HookState::missing, 0, ""},
        {"null", "null\n", true, HookState::missing, 0, ""},
        {"no hooks", R"({"model":"opus"})", true, HookState::missing, 0, ""},
        {"one event only", onlyStop, true, HookState::missing, 0, ""},
        {"ours", settingsWith("8787", "0123456789abcdef"), true, HookState::installed, 0, ""},
        {"the connection token", settingsWith("8787", "c0ffee"), true, HookState::installed, 0, ""},
        {"a foreign hook first",
         settingsWith("8787", "c0ffee", R"("PreToolUse":[{"hooks":[{"command":"x"}]}],)"), true,
         HookState::installed, 0, ""},
        {"another port", settingsWith("8788", "0123456789abcdef"), true, HookState::otherPort, 8788,
         ""},
        {"another token", settingsWith("8787", "feed"), true, HookState::otherToken, 0, ""},
        {"a percent-encoded token", settingsWith("8787", "c0%66fee"), true, HookState::installed, 0,
         ""},
        {"trailing comma", R"({"hooks":{},})", true, HookState::unreadable, 0, "at byte "},
        {"an array", "[]", true, HookState::unreadable, 0, "the top-level value is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HookCheck check = checkHooks(c.text, c.exists, 8787, tokens);
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(check.port, c.port);
        EXPECT_TRUE(check.problem.contains(c.problem)) << check.problem.toStdString();
    }
}

// The readiness line: each missing piece in the order a notification meets it.
TEST(NotificationReadiness, FirstMissingPieceWithWhatToDo) {
    const HookCheck installed{HookState::installed, 0, {}};
    auto ready = [&] {
        ReadinessInputs in;
        in.hooks = installed;
        in.pushContact = "mailto:ann@example.org";
        in.phonesAddress = "https://box.tail1234.ts.net";
        in.webPushDevice = true;
        return in;
    };
    struct Case {
        const char* name;
        std::function<void(ReadinessInputs&)> change;
        Readiness what;
        QString text;
    } cases[] = {
        {"everything there", [](ReadinessInputs&) {}, Readiness::ready, "Notifications ready"},
        {"no hooks", [](ReadinessInputs& in) { in.hooks = {}; }, Readiness::hooksMissing,
         "Notifications: hooks not installed \u2014 choose Set Up Notifications\u2026"},
        {"hooks elsewhere",
         [](ReadinessInputs& in) {
             in.hooks = {HookState::otherPort, 8788, {}};
         },
         Readiness::hooksOtherPort,
         "Notifications: hooks post to port 8788, not 8787 \u2014 choose Set Up "
         "Notifications\u2026"},
        {"another token", [](ReadinessInputs& in) { in.hooks.state = HookState::otherToken; },
         Readiness::hooksOtherToken,
         "Notifications: hooks carry another token \u2014 choose Set Up Notifications\u2026"},
        {"settings unreadable",
         [](ReadinessInputs& in) {
             in.hooks = {HookState::unreadable, 0, "x"};
         },
         Readiness::hooksUnreadable,
         "Notifications: ~/.claude/settings.json is not valid JSON \u2014 fix it, then choose Set "
         "Up Notifications\u2026"},
        {"no curl", [](ReadinessInputs& in) { in.hookMissed = true; }, Readiness::hookMissed,
         "Notifications: no hook has reached the daemon, curl not found \u2014 install curl"},
        {"no contact", [](ReadinessInputs& in) { in.pushContact = "  "; }, Readiness::noPushContact,
         "Notifications: no contact for push services \u2014 add one in Settings\u2026"},
        {"a relay server needs none of ours",
         [](ReadinessInputs& in) {
             in.pushContact.clear();
             in.ownRelay = false;
             in.relayURL = "wss://relay.example.com";
         },
         Readiness::ready, "Notifications ready"},
        {"plain http on this network", [](ReadinessInputs& in) { in.phonesAddress.clear(); },
         Readiness::plainHttp,
         "Notifications: this network's page is plain http \u2014 set an https:// address in "
         "Settings\u2026"},
        {"an http address", [](ReadinessInputs& in) { in.phonesAddress = "http://box:9800"; },
         Readiness::plainHttp,
         "Notifications: this network's page is plain http \u2014 set an https:// address in "
         "Settings\u2026"},
        {"a relay server over ws",
         [](ReadinessInputs& in) {
             in.ownRelay = false;
             in.relayURL = "ws://192.168.1.2:9800";
         },
         Readiness::plainHttp,
         "Notifications: this network's page is plain http \u2014 set an https:// address in "
         "Settings\u2026"},
        {"no phone", [](ReadinessInputs& in) { in.webPushDevice = false; }, Readiness::noPhone,
         "Notifications: no phone has turned notifications on \u2014 turn them on in the phone's "
         "page"},
        {"hooks come first",
         [](ReadinessInputs& in) {
             in.hooks = {};
             in.hookMissed = true;
             in.pushContact.clear();
             in.phonesAddress.clear();
             in.webPushDevice = false;
         },
         Readiness::hooksMissing,
         "Notifications: hooks not installed \u2014 choose Set Up Notifications\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadinessInputs in = ready();
        c.change(in);
        EXPECT_EQ(readiness(in), c.what);
        EXPECT_EQ(readinessText(readiness(in), in), c.text);
    }
}

// A Web Push subscription is a device token "webpush:…"; other tokens are no browser's.
TEST(NotificationReadiness, WebPushDeviceInTheDevicesFile) {
    TestEnv env;
    const std::string path = env.root() + "/devices";
    struct Case {
        const char* content;  // nullptr: no file
        bool webPush;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"device-token-1\napns:abc\n", false},
        {"device-token-1\n  webpush:eyJlbmRwb2ludCI6Imh0dHBzOi8vcCJ9\n", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        if (c.content) spit(path, c.content);
        EXPECT_EQ(hasWebPushDevice(q(path)), c.webPush) << (c.content ? c.content : "no file");
    }
}

TEST(NotificationReadiness, DaemonLinesAboutHooks) {
    struct Case {
        QString line;
        std::optional<bool> missed;
    } cases[] = {
        {"2026/12/18 14:00:00 no hook has reached the daemon since it started: the hook command "
         "found no curl (see /h/.ostrel/hook-misses)",
         true},
        {"2026/12/18 14:00:02 hook received, the first since the daemon started", false},
        // Within another message (a phone's attach target) it is not the daemon's word.
        {"2026/12/18 14:00:03 relay: client 1 attached no hook has reached the daemon since it "
         "started (80x24)",
         std::nullopt},
        {"2026/12/18 14:00:04 push sent: box", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hookMissForLine(c.line), c.missed) << c.line.toStdString();
}

// "Set Up Notifications…" with the real install-hooks: the hooks go in beside a foreign one, a
// second run finds them there, and a file that is not valid JSON is refused with the reason and
// left as it was.
TEST(HookSetup, InstallsKeepsForeignHooksAndRefusesAnUnparsableFile) {
    MenubarEnv m;
    realDaemonBeside(m);
    std::filesystem::create_directories(m.env.home() + "/.claude");
    spit(
        settingsPath(m),
        R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
    auto c = m.controller();
    c->refreshNotifications();
    EXPECT_EQ(c->notificationReadiness(), Readiness::hooksMissing);

    HookSetupResult first = setUp(*c);
    EXPECT_EQ(first.outcome, HookSetupResult::Outcome::changed);
    EXPECT_EQ(first.message.toStdString(), "Changed " + settingsPath(m) +
                                               ":\nNotification: hook added\nStop: hook added\n"
                                               "1 hook of another program kept");
    const std::string installed = slurp(settingsPath(m));
    EXPECT_NE(installed.find("\"say done\""), std::string::npos) << installed;
    EXPECT_NE(installed.find("\"model\": \"opus\""), std::string::npos) << installed;
    EXPECT_EQ(c->hookCheck().state, HookState::installed);
    // Nothing else is set up in a fresh HOME: the next piece is the contact for push services.
    EXPECT_EQ(c->notificationReadiness(), Readiness::noPushContact);

    HookSetupResult second = setUp(*c);
    EXPECT_EQ(second.outcome, HookSetupResult::Outcome::alreadyThere);
    EXPECT_EQ(second.message.toStdString(),
              "The hooks were already there in " + settingsPath(m) + "; nothing changed.");
    EXPECT_EQ(slurp(settingsPath(m)), installed);

    // A hook token made anew (the old one lost): the entries are replaced, and the tray said so.
    spit(m.env.stateDir() + "/hook-token", "feedfeedfeedfeed\n");
    c->refreshNotifications();
    EXPECT_EQ(c->notificationReadiness(), Readiness::hooksOtherToken);
    HookSetupResult third = setUp(*c);
    EXPECT_EQ(third.message.toStdString(),
              "Changed " + settingsPath(m) +
                  ":\nNotification: hook replaced (it carried another token)\nStop: hook "
                  "replaced (it carried another token)\n1 hook of another program kept");

    const std::string broken = "{\"hooks\": {},}\n";
    spit(settingsPath(m), broken);
    c->refreshNotifications();
    EXPECT_EQ(c->notificationReadiness(), Readiness::hooksUnreadable);
    HookSetupResult refused = setUp(*c);
    EXPECT_EQ(refused.outcome, HookSetupResult::Outcome::refused);
    EXPECT_EQ(refused.message.toStdString().rfind(settingsPath(m) + " is not valid JSON: ", 0), 0u)
        << refused.message.toStdString();
    EXPECT_EQ(slurp(settingsPath(m)), broken);
    ASSERT_TRUE(c->lastHookSetup().has_value());
    EXPECT_EQ(c->lastHookSetup()->message, refused.message);
}

TEST(HookSetup, NoDaemonProgram) {
    MenubarEnv m;
    auto c = m.controller();
    HookSetupResult result = setUp(*c);
    EXPECT_EQ(result.outcome, HookSetupResult::Outcome::refused);
    EXPECT_EQ(result.message.toStdString(), "ostrel-daemon is missing (" + m.daemonFile() + ")");
}

}  // namespace
}  // namespace ostrel::test
