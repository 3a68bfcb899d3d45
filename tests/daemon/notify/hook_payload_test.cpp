#include "daemon/notify/hook_payload.h"

#include <gtest/gtest.h>

#include "daemon/config/settings.h"

namespace ostrel {
namespace {

TEST(DescribeHook, TitleAndBodyPerEvent) {
    mutableSettings().name = "studio <mac>";
    struct Case {
        const char* event;
        const char* message;
        const char* cwd;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {"Stop", "", "/Users/ann/src/app", "studio <mac>", "Claude finished in app"},
        {"Stop", "", "/Users/ann/src/app///", "studio <mac>", "Claude finished in app"},
        {"Stop", "", "relative/dir", "studio <mac>", "Claude finished in dir"},
        {"Stop", "ignored", "", "studio <mac>", "Claude finished"},
        {"Stop", "", "/", "studio <mac>", "Claude finished"},
        {"Stop", "", "//", "studio <mac>", "Claude finished"},
        {"Stop", "", ".", "studio <mac>", "Claude finished"},
        {"Notification", "Claude needs permission to use Bash", "/x", "studio <mac>",
         "Claude needs permission to use Bash"},
        {"Notification", "", "/x", "studio <mac>", "Claude needs your input"},
        {"stop", "", "/x/app", "", ""},
        {"NOTIFICATION", "hi", "", "", ""},
        {"SubagentStop", "", "/x/app", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " / " + c.cwd);
        HookNotice n = describeHook(c.event, c.message, c.cwd, "/tmp/t.jsonl");
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.body, c.body);
    }
}

TEST(DecodeHookPayload, ReadsTheFourMembersAndRejectsWrongKinds) {
    struct Case {
        std::string body;
        bool ok;
        std::string event, message, cwd, transcript;
    };
    const Case cases[] = {
        {R"({"hook_event_name":"Stop","cwd":"/a","transcript_path":"/t","session_id":"s"})", true,
         "Stop", "", "/a", "/t"},
        {R"({"HOOK_EVENT_NAME":"Notification","Message":"hi","CWD":"/b"})", true, "Notification",
         "hi", "/b", ""},
        {R"({"hook_event_name":"Stop","extra":{"nested":[1,2,{"x":null}]},"n":1.5})", true, "Stop",
         "", "", ""},
        {R"({"hook_event_name":null,"message":null})", true, "", "", "", ""},
        {R"(null)", true, "", "", "", ""},
        {R"({})", true, "", "", "", ""},
        // Only the first value is read; what follows it is never looked at.
        {R"({"hook_event_name":"Stop"} {"hook_event_name":"Notification"})", true, "Stop", "", "",
         ""},
        {R"({"hook_event_name":"Stop"}garbage)", true, "Stop", "", "", ""},
        // A Latin-1 byte or a lone surrogate reads as U+FFFD; the payload still decodes.
        {"{\"hook_event_name\":\"Notification\",\"message\":\"caf\xe9\"}", true, "Notification",
         "caf\xef\xbf\xbd", "", ""},
        {R"({"hook_event_name":"Stop","cwd":"/src/\ud83dapp","transcript_path":"/t\udc00"})", true,
         "Stop", "",
         "/src/\xef\xbf\xbd"
         "app",
         "/t\xef\xbf\xbd"},
        {"", false, "", "", "", ""},
        {"   \n", false, "", "", "", ""},
        {"not json", false, "", "", "", ""},
        {R"({"hook_event_name":"Stop")", false, "", "", "", ""},
        {R"([{"hook_event_name":"Stop"}])", false, "", "", "", ""},
        {R"("Stop")", false, "", "", "", ""},
        {R"(42)", false, "", "", "", ""},
        {R"({"hook_event_name":1})", false, "", "", "", ""},
        {R"({"message":["a"]})", false, "", "", "", ""},
        {R"({"cwd":true})", false, "", "", "", ""},
        {R"({"transcript_path":{}})", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto p = decodeHookPayload(c.body);
        ASSERT_EQ(p.has_value(), c.ok);
        if (!p) continue;
        EXPECT_EQ(p->HookEventName, c.event);
        EXPECT_EQ(p->Message, c.message);
        EXPECT_EQ(p->CWD, c.cwd);
        EXPECT_EQ(p->TranscriptPath, c.transcript);
    }
}

}  // namespace
}  // namespace ostrel
