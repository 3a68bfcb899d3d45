// How the log quotes values: printable characters as they are, everything else escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/platform/base/log.h"

namespace ostrel {
namespace {

TEST(LogQuote, EscapesEveryCharacterThatIsNotPrintable) {
    struct Case {
        std::string in, want;  // `want` without the surrounding quotes
    };
    const std::vector<Case> cases = {
        // ASCII: backslash escapes, \x for other controls.
        {"plain text", "plain text"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
        {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
        // Letters, marks, numbers, punctuation and symbols of any script stay as they are.
        {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
        {"e\u0301 \u20ac \u00bd \u00ab\u00bb \ufffd", "e\u0301 \u20ac \u00bd \u00ab\u00bb \ufffd"},
        {"\U000E0100", "\U000E0100"},  // a variation selector is a mark
        // C1 controls.
        {"\u0080\u0085\u009f", "\\u0080\\u0085\\u009f"},
        // Separators other than the ASCII space.
        {"a\u00a0b", "a\\u00a0b"},
        {"\u1680\u2000\u200a\u202f\u205f\u3000", "\\u1680\\u2000\\u200a\\u202f\\u205f\\u3000"},
        {"\u2028\u2029", "\\u2028\\u2029"},
        // Format characters.
        {"soft\u00adhyphen", "soft\\u00adhyphen"},
        {"zero\u200bwidth\u200c\u200d", "zero\\u200bwidth\\u200c\\u200d"},
        {"\u200e\u200f\u202a\u202e", "\\u200e\\u200f\\u202a\\u202e"},
        {"\u2060\u2061\u2062\u2063\u2064", "\\u2060\\u2061\\u2062\\u2063\\u2064"},
        {"\u2066\u2069\u206f", "\\u2066\\u2069\\u206f"},
        {"\u0600\u0605\u061c\u06dd\u070f\u180e", "\\u0600\\u0605\\u061c\\u06dd\\u070f\\u180e"},
        {"\ufeff\ufff9\ufffa\ufffb", "\\ufeff\\ufff9\\ufffa\\ufffb"},
        {"\U000110BD\U0001D173\U000E0001\U000E0020",
         "\\U000110bd\\U0001d173\\U000e0001\\U000e0020"},
        // Private use.
        {"\ue000\uf8ff", "\\ue000\\uf8ff"},
        {"\U000F0000\U0010FFFD", "\\U000f0000\\U0010fffd"},
        // Noncharacters and code points of unassigned planes.
        {"\ufdd0\ufdef\ufffe\uffff", "\\ufdd0\\ufdef\\ufffe\\uffff"},
        {"\U0001FFFE\U0010FFFF", "\\U0001fffe\\U0010ffff"},
        {"\U00050000\U000E01F0", "\\U00050000\\U000e01f0"},
        // Bytes that are not UTF-8 are escaped one by one, encoded surrogates included.
        {"\xff\xc3", "\\xff\\xc3"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        // Escapes mixed with text that stays.
        {"\u00e9\u200b\u00e9", "\u00e9\\u200b\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), "\"" + c.want + "\"") << c.want;
    }
}

TEST(LogQuote, QuotesLikeTheLogShowsNames) {
    EXPECT_EQ(quote("ostrel"), "\"ostrel\"");
    EXPECT_EQ(quote("a \"b\"\\\n\t"), "\"a \\\"b\\\"\\\\\\n\\t\"");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quote("\x01\xff"), "\"\\x01\\xff\"");
}

}  // namespace
}  // namespace ostrel
