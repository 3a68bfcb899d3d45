#include "daemon/platform/base/flags.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct FlagCase {
    std::vector<std::string> args;
    FlagSet::Outcome::Kind kind;
    std::string listen;  // value after parsing (when ok)
    bool json;
    std::vector<std::string> rest;
    std::string message;  // expected error text (when error)
};

TEST(FlagSet, ParsesTheFlagForms) {
    const std::vector<FlagCase> cases = {
        {{}, FlagSet::Outcome::ok, "0.0.0.0:8787", false, {}, ""},
        {{"-listen", "a:1"}, FlagSet::Outcome::ok, "a:1", false, {}, ""},
        {{"--listen", "a:1"}, FlagSet::Outcome::ok, "a:1", false, {}, ""},
        {{"-listen=a:1"}, FlagSet::Outcome::ok, "a:1", false, {}, ""},
        {{"--listen=a:1"}, FlagSet::Outcome::ok, "a:1", false, {}, ""},
        {{"--listen="}, FlagSet::Outcome::ok, "", false, {}, ""},
        // A value that looks like a flag is still the value.
        {{"--listen", "--json"}, FlagSet::Outcome::ok, "--json", false, {}, ""},
        {{"--json"}, FlagSet::Outcome::ok, "0.0.0.0:8787", true, {}, ""},
        {{"--json=true"}, FlagSet::Outcome::ok, "0.0.0.0:8787", true, {}, ""},
        {{"--json=false"}, FlagSet::Outcome::ok, "0.0.0.0:8787", false, {}, ""},
        // Parsing stops at the first non-flag and after "--".
        {{"Pair", "--listen", "x:1"},
         FlagSet::Outcome::ok,
         "0.0.0.0:8787",
         false,
         {"Pair", "--listen", "x:1"},
         ""},
        {{"--json", "--", "--listen", "x:1"},
         FlagSet::Outcome::ok,
         "0.0.0.0:8787",
         true,
         {"--listen", "x:1"},
         ""},
        {{"-", "--json"}, FlagSet::Outcome::ok, "0.0.0.0:8787", false, {"-", "--json"}, ""},
        {{"-h"}, FlagSet::Outcome::help, "", false, {}, ""},
        {{"-help"}, FlagSet::Outcome::help, "", false, {}, ""},
        {{"--help"}, FlagSet::Outcome::help, "", false, {}, ""},
        {{"--bogus"},
         FlagSet::Outcome::error,
         "",
         false,
         {},
         "flag provided but not defined: -bogus"},
        {{"--listen"}, FlagSet::Outcome::error, "", false, {}, "flag needs an argument: -listen"},
        {{"--json=maybe"},
         FlagSet::Outcome::error,
         "",
         false,
         {},
         "invalid boolean value \"maybe\" for -json: parse error"},
        {{"---listen", "x"}, FlagSet::Outcome::error, "", false, {}, "bad flag syntax: ---listen"},
        {{"-=x"}, FlagSet::Outcome::error, "", false, {}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FlagSet fs("test");
        std::string listen;
        bool json = true;
        fs.defineString("listen", &listen, "0.0.0.0:8787", "host:port to listen on");
        fs.defineBool("json", &json, false, "print json");
        auto out = fs.tryParse(c.args);
        EXPECT_EQ(out.kind, c.kind);
        if (c.kind == FlagSet::Outcome::ok) {
            EXPECT_EQ(listen, c.listen);
            EXPECT_EQ(json, c.json);
            EXPECT_EQ(out.rest, c.rest);
        }
        if (c.kind == FlagSet::Outcome::error) {
            EXPECT_EQ(out.message, c.message);
        }
    }
}

TEST(FlagSet, ParseAllRefusesWhatIsLeftAfterTheFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: parsed
        std::string listen;
    };
    const std::vector<Case> cases = {
        {{}, "", "0.0.0.0:8787"},
        {{"--listen", "a:1", "--json"}, "", "a:1"},
        {{"--json", "--"}, "", "0.0.0.0:8787"},
        {{"--listen", "My", "Laptop", "--json"}, "unexpected argument: Laptop", ""},
        {{"Pair"}, "unexpected argument: Pair", ""},
        {{"--json", "--", "--listen", "x:1"}, "unexpected argument: --listen", ""},
        {{"-", "--json"}, "unexpected argument: -", ""},
        {{""}, "unexpected argument: ", ""},
        // A flag error is reported as before.
        {{"--bogus", "x"}, "flag provided but not defined: -bogus", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FlagSet fs("test");
        std::string listen;
        bool json = false;
        fs.defineString("listen", &listen, "0.0.0.0:8787", "host:port to listen on");
        fs.defineBool("json", &json, false, "print json");
        auto out = fs.tryParseAll(c.args);
        if (c.message.empty()) {
            EXPECT_EQ(out.kind, FlagSet::Outcome::ok);
            EXPECT_EQ(listen, c.listen);
        } else {
            EXPECT_EQ(out.kind, FlagSet::Outcome::error);
            EXPECT_EQ(out.message, c.message);
        }
        EXPECT_TRUE(out.rest.empty());
    }
}

TEST(FlagSet, ARepeatableFlagKeepsEveryValueInOrder) {
    FlagSet fs("test");
    std::vector<std::string> allow{"stale"};
    std::string listen;
    fs.defineStrings("allow", &allow, "a host");
    fs.defineString("listen", &listen, "x", "host:port");
    EXPECT_TRUE(allow.empty());
    auto out = fs.tryParseAll({"--allow", "a", "--listen", "b", "-allow=c,d", "--allow", ""});
    EXPECT_EQ(out.kind, FlagSet::Outcome::ok);
    EXPECT_EQ(allow, (std::vector<std::string>{"a", "c,d", ""}));
    EXPECT_EQ(listen, "b");
    EXPECT_EQ(fs.tryParseAll({"--allow"}).message, "flag needs an argument: -allow");
}

TEST(FlagSet, UsageListsEveryFlagWithItsDefaultSortedByName) {
    FlagSet fs("pair");
    std::string relay, name;
    bool json = false;
    fs.defineString("relay", &relay, "ws://127.0.0.1:9800", "relay base URL the phone should use");
    fs.defineString("name", &name, "", "machine name shown on the phone");
    fs.defineBool("json", &json, false, "print {\"link\",\"room\"} instead of a QR code");
    EXPECT_EQ(fs.usage(),
              "Usage of pair:\n"
              "  -json\n    \tprint {\"link\",\"room\"} instead of a QR code\n"
              "  -name string\n    \tmachine name shown on the phone\n"
              "  -relay string\n    \trelay base URL the phone should use (default "
              "\"ws://127.0.0.1:9800\")\n");
}

}  // namespace
}  // namespace ostrel
