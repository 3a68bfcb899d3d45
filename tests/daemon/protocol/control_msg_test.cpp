#include "daemon/protocol/control_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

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
        // Invalid UTF-8 and lone surrogates read as U+FFFD instead of spoiling the message.
        {"{\"type\":\"resize\xe9\",\"cols\":3,\"rows\":4}", true, "resize\xef\xbf\xbd", 3, 4},
        {R"({"type":"resize\udc00","cols":5,"rows":6,"target":"\ud800x"})", true,
         "resize\xef\xbf\xbd", 5, 6},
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

}  // namespace
}  // namespace ostrel
