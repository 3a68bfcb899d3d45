#include <gtest/gtest.h>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"

namespace ostrel {
namespace {

TEST(Base64url, RoundTripsWithoutPaddingAndRejectsOtherAlphabets) {
    struct Case {
        std::string raw, text;
    };
    const std::vector<Case> cases = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url(c.raw), c.text);
        auto back = unbase64url(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(toString(*back), c.raw);
    }
    for (std::string bad : {"Zg==", "+/8", "Z", "Zm9v!", "Zm 9"}) {
        EXPECT_FALSE(unbase64url(bad).has_value()) << bad;
    }
}

TEST(Base64, StandardAlphabetWithPadding) {
    // RFC 4648 section 10, and the two digits that differ from base64url.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(base64(in), want) << want;
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(toString(*unhex("00ABff")), std::string("\x00\xab\xff", 3));
    EXPECT_FALSE(unhex("abc").has_value());
    EXPECT_FALSE(unhex("zz").has_value());
}

TEST(JsonWriter, EscapesMarkupLineSeparatorsAndInvalidUtf8) {
    Json v = Json::object();
    v["b"] = "<a & b>";
    v["a"] = "x\xe2\x80\xa8y";
    v["c"] = std::string("bad\xff");
    EXPECT_EQ(
        jsonDump(v),
        "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"x\\u2028y\",\"c\":\"bad\xef\xbf\xbd\"}");
}

// The layout of the settings file the coding assistant reads: two spaces per level, members
// sorted by name, "key": value, empty containers as {} and [], the escapes of every JSON written.
TEST(JsonWriter, IndentedLayout) {
    auto doc = jsonParseSorted(R"({
      "zeta": {"empty": {}, "none": [], "nested": [[], {}, [1, [2, {"b": false, "a": true}]]]},
      "alpha": null, "Upper": "first by byte order", "big": 12345678901234567890,
      "neg": -9223372036854775808, "zero": 0, "minus zero int": -0, "<k>": "v",
      "markup": "<a href=\"x\">&amp;</a>", "seps": "line\u2028para\u2029end",
      "controls": "tab\t nl\n nul\u0000 bell\u0007", "quote\"key": "back\\slash",
      "unicode": "caf\u00e9 \u65e5\u672c \ud83d\ude00", "slash": "a/b",
      "list": [{"command": "x > y && z < w", "type": "command"}, "s", 7, true]
    })");
    ASSERT_TRUE(doc.ok()) << doc.message();
    (*doc)["bad"] = std::string("in\xffvalid\xc3");
    const std::string want = R"({
  "\u003ck\u003e": "v",
  "Upper": "first by byte order",
  "alpha": null,
  "bad": "in�valid�",
  "big": 12345678901234567890,
  "controls": "tab\t nl\n nul\u0000 bell\u0007",
  "list": [
    {
      "command": "x \u003e y \u0026\u0026 z \u003c w",
      "type": "command"
    },
    "s",
    7,
    true
  ],
  "markup": "\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e",
  "minus zero int": 0,
  "neg": -9223372036854775808,
  "quote\"key": "back\\slash",
  "seps": "line\u2028para\u2029end",
  "slash": "a/b",
  "unicode": "café 日本 😀",
  "zero": 0,
  "zeta": {
    "empty": {},
    "nested": [
      [],
      {},
      [
        1,
        [
          2,
          {
            "a": true,
            "b": false
          }
        ]
      ]
    ],
    "none": []
  }
})";
    EXPECT_EQ(jsonDumpIndented(*doc, 2), want);
}

// Floating-point numbers in their shortest form that reads back the same; integers exactly.
TEST(JsonWriter, IndentedNumbers) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"1.0", "1"},
        {"1e3", "1000"},
        {"1E+2", "100"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"123456789.125", "123456789.125"},
        {"0.0", "0"},
        {"-0.0", "-0"},
        {"-2.50", "-2.5"},
        {"1e20", "100000000000000000000"},
        {"18446744073709551616", "18446744073709552000"},  // 2^64: beyond the integers read
        {"1e21", "1e+21"},
        {"-1e21", "-1e+21"},
        {"1e23", "1e+23"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"0.000001", "0.000001"},
        {"2.5e-6", "0.0000025"},
        {"9.99e-7", "9.99e-7"},
        {"1e-7", "1e-7"},
        {"123e-20", "1.23e-18"},
        {"5e-324", "5e-324"},
        {"123456789.123456789", "123456789.12345679"},  // the 17 digits that read back
        {"2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"1e-100", "1e-100"},
        {"0", "0"},
        {"-0", "0"},
        {"42", "42"},
        {"-17", "-17"},
        {"12345678901234567890", "12345678901234567890"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        auto doc = jsonParseSorted("{\"n\":" + c.in + "}");
        ASSERT_TRUE(doc.ok()) << c.in;
        EXPECT_EQ(jsonDumpIndented(*doc, 2), "{\n  \"n\": " + c.out + "\n}") << c.in;
    }
    // Inside arrays and nested objects too.
    auto nested = jsonParseSorted(R"({"a": [1.0, {"b": 1e-7, "c": [2.50]}]})");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(jsonDumpIndented(*nested, 2),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": 1e-7,\n      \"c\": [\n        2.5\n"
              "      ]\n    }\n  ]\n}");
}

// The three readers, each given the same text.
std::vector<std::optional<Json>> readEachWay(const std::string& text) {
    std::vector<std::optional<Json>> out;
    out.push_back(jsonParse(text));
    out.push_back(jsonParseFirst(text));
    auto sorted = jsonParseSorted(text);
    out.push_back(sorted ? std::optional<Json>(Json::parse(sorted->dump())) : std::nullopt);
    return out;
}

TEST(JsonReader, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* name;
        std::string inString;             // the JSON text between the quotes of {"m":"..."}
        std::optional<std::string> want;  // the string read; nothing when still not JSON
    };
    const std::vector<Case> cases = {
        {"Latin-1 byte", "caf\xe9", "caf" + r},
        {"Latin-1 byte before more text", "\xe9t\xe9 ok", r + "t" + r + " ok"},
        {"truncated sequence, one per byte", "\xe6\x97x", r + r + "x"},
        {"truncated sequence at the end of the string", "ab\xe6\x97", "ab" + r + r},
        {"stray continuation byte", "\x80", r},
        {"overlong two-byte encoding of /", "\xc0\xaf", r + r},
        {"overlong three-byte encoding", "\xe0\x80\xaf", r + r + r},
        {"encoded surrogate bytes", "\xed\xa0\x80", r + r + r},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"bytes that never start a sequence", "\xf8\xff", r + r},
        {"lone high surrogate", "\\ud800", r},
        {"lone high surrogate after text", "a\\uD800", "a" + r},
        {"lone low surrogate", "\\udc00", r},
        {"low before high", "\\udc00\\ud800", r + r},
        {"high followed by high", "\\ud800\\ud800", r + r},
        {"high, then a valid pair", "\\ud800\\ud83d\\ude00", r + "\xf0\x9f\x98\x80"},
        {"high followed by a letter", "\\ud800x", r + "x"},
        {"high followed by another escape", "\\ud800\\n", r + "\n"},
        {"high followed by a non-surrogate escape", "\\ud800\\u0041", r + "A"},
        {"high followed by a cut escape", "\\ud800\\u00", std::nullopt},
        {"valid pair stays", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"valid pair in upper case stays", "\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
        {"escaped backslash before u", "\\\\ud800", "\\ud800"},
        {"escaped backslash, then a lone surrogate", "\\\\\\ud800", "\\" + r},
        {"escaped quote, then a lone surrogate", "\\\"\\udfff", "\"" + r},
        {"valid UTF-8 stays", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "{\"m\":\"" + c.inString + "\"}";
        for (const auto& v : readEachWay(text)) {
            if (!c.want) {
                EXPECT_FALSE(v.has_value());
                continue;
            }
            ASSERT_TRUE(v.has_value()) << text;
            EXPECT_EQ((*v)["m"], *c.want);
        }
    }
}

TEST(JsonReader, RepairReachesMemberNamesButMendsNothingElse) {
    const std::string r = "\xef\xbf\xbd";
    for (const auto& v : readEachWay("{\"k\xe9\":[\"\\udc00\",1]}")) {
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, Json::parse("{\"k" + r + "\":[\"" + r + "\",1]}"));
    }
    // A replacement character outside a string is still not JSON.
    for (std::string bad : {"{\"a\":1\xff}", "\xe9", "[1,\xc3]", "\"\\ud800", "\"\\u12\""}) {
        for (const auto& v : readEachWay(bad)) {
            EXPECT_FALSE(v.has_value()) << bad;
        }
    }
}

TEST(JsonReader, SortedReaderTellsWhereAndWhyWithoutQuotingTheText) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{\n  \"key\": \"sk-secret-123\n}\n",
         "syntax error at line 2, column 24: invalid string: control character U+000A (LF) must "
         "be escaped to \\u000A or \\n"},
        {"{\n  \"key\": \"sk-secret-123\",\n  \"on\": tru\n}\n",
         "syntax error at line 3, column 12: invalid literal"},
        {"{\"key\": sk-secret-123}", "syntax error at line 1, column 9: invalid literal"},
        {"{\"key\": \"sk-secret-123\",}",
         "syntax error at line 1, column 25: unexpected '}'; expected string literal"},
        {"{\"key\": \"sk-secret-123",
         "syntax error at line 1, column 23: invalid string: "
         "missing closing quote"},
        {"{\"key\": \"sk-secret-\\q\"}",
         "syntax error at line 1, column 21: invalid string: forbidden character after backslash"},
        {"[1, 2,\n 3 4]",
         "syntax error at line 2, column 4: unexpected number literal; expected ']'"},
        {"{\"a\": 1} {\"b\": 2}",
         "syntax error at line 1, column 10: unexpected '{'; expected end of input"},
        {"",
         "syntax error at line 1, column 1: unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"{\"n\": 1e999, \"key\": \"sk-secret-123\"}", "number out of range at line 1, column 11"},
        // Columns count the bytes of the file, whatever replaced invalid UTF-8 before it.
        {"{\"caf\xe9\xe9\": \"\\ud800\", x}", "syntax error at line 1, column 21: invalid literal"},
        {"[\"\xe9\",\n\"\xe9\xe9\", x]", "syntax error at line 2, column 7: invalid literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = jsonParseSorted(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.message(), c.error);
    }
}

}  // namespace
}  // namespace ostrel
