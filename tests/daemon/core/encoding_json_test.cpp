#include <gtest/gtest.h>

#include "daemon/core/control_msg.h"
#include "daemon/platform/encoding.h"
#include "daemon/platform/json.h"
#include "daemon/platform/log.h"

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

TEST(ControlMsg, DecodesStrictlyAndWithoutRegardToCase) {
    struct Case {
        std::string text;
        bool valid;
        std::string type;
        int cols, rows;
    };
    const std::vector<Case> cases = {
        {R"({"type":"resize","cols":120,"rows":40})", true, "resize", 120, 40},
        {R"({"TYPE":"resize","Cols":1,"ROWS":2,"extra":[1]})", true, "resize", 1, 2},
        {R"({"type":"resize","cols":120})", true, "resize", 120, 0},
        {R"({"type":"resize","cols":null,"rows":3})", true, "resize", 0, 3},
        {R"({"type":"resize","cols":-1,"rows":40})", false, "", 0, 0},
        {R"({"type":"resize","cols":1.5,"rows":40})", false, "", 0, 0},
        {R"({"type":"resize","cols":70000,"rows":40})", false, "", 0, 0},
        {R"({"type":"resize","cols":"80","rows":40})", false, "", 0, 0},
        {R"({"type":7})", false, "", 0, 0},
        {R"(not json)", false, "", 0, 0},
        {R"([1,2])", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto m = decodeControlMsg(c.text);
        EXPECT_EQ(m.has_value(), c.valid) << c.text;
        if (m && c.valid) {
            EXPECT_EQ(m->Type, c.type);
            EXPECT_EQ(m->Cols, c.cols);
            EXPECT_EQ(m->Rows, c.rows);
        }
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
