// The two readers of a transcript's contents, each over a table of file contents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/sessions/catalogue.h"
#include "tests/daemon/sessions/sessions_fixture.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::assistantLine;
using test::cwdLine;
using test::userLine;

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// A JSON line of exactly `size` bytes (line feed included) that is not a user message.
std::string paddingLine(std::size_t size) {
    const std::string head = "{\"type\":\"summary\",\"summary\":\"";
    const std::string tail = "\"}\n";
    return head + repeat('x', size - head.size() - tail.size()) + tail;
}

// {"cwd":CWD,"pad":"ppp…"} of exactly `size` bytes.
std::string cwdObjectOfSize(const std::string& cwd, std::size_t size) {
    const std::string head = "{\"cwd\":\"" + cwd + "\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + repeat('p', size - head.size() - tail.size()) + tail;
}

Json imageThenText(const std::string& text) {
    return Json::parse(R"([{"type":"image","source":{"type":"base64","data":"AAAA"}},)"
                       R"({"type":"text","text":)" +
                       Json(text).dump() + "}]");
}

TEST(FirstUserMessage, TableOfTranscripts) {
    test::TestEnv env;
    const std::string seventy = repeat('a', 70);
    const std::string sixty = repeat('b', 60);
    // 40 two-byte characters: the 57-byte cut falls inside the 29th.
    std::string accents;
    for (int i = 0; i < 40; ++i)
        accents += "\u00e9";
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"plain string", cwdLine("/w") + userLine("fix the build"), "fix the build"},
        {"70 bytes cut to 57 and an ellipsis", userLine(seventy), repeat('a', 57) + "\u2026"},
        {"exactly 60 bytes stay whole", userLine(sixty), sixty},
        {"61 bytes are cut", userLine(repeat('c', 61)), repeat('c', 57) + "\u2026"},
        {"cut counts bytes, not characters", userLine(accents), accents.substr(0, 57) + "\u2026"},
        {"line feeds become spaces, ends trimmed", userLine("  one\ntwo\n\n"), "one two"},
        {"image element before the text element", userLine(imageThenText("look at this")),
         "look at this"},
        {"first non-empty text element",
         userLine(Json::parse(R"([{"type":"text","text":""},{"type":"text","text":"second"}])")),
         "second"},
        {"message starting with < is skipped",
         userLine("<command-name>/clear</command-name>") + userLine("real question"),
         "real question"},
        {"< after white space is skipped too",
         userLine("  \n<local-command-stdout>") + userLine("next"), "next"},
        {"assistant lines are not user messages", assistantLine("hello") + userLine("mine"),
         "mine"},
        {"top-level type is not consulted",
         R"({"type":"assistant","message":{"role":"user","content":"by role"}})"
         "\n",
         "by role"},
        {"member names match without regard to case",
         R"({"Type":"user","Message":{"Role":"user","Content":"cased"}})"
         "\n",
         "cased"},
        {"role must be exactly user",
         R"({"type":"user","message":{"role":"User","content":"no"}})"
         "\n" +
             userLine("exact"),
         "exact"},
        {"array without text element is skipped",
         userLine(Json::parse(R"([{"type":"tool_result","content":"ok"}])")) + userLine("later"),
         "later"},
        {"array element with a text of the wrong kind is skipped",
         userLine(Json::parse(R"([{"type":"text","text":5}])")) + userLine("fine"), "fine"},
        {"array of non-objects is skipped",
         userLine(Json::parse(R"(["a","b"])")) + userLine("objects"), "objects"},
        {"content of the wrong kind is skipped", userLine(Json(42)) + userLine("string"), "string"},
        {"null content is skipped", userLine(Json(nullptr)) + userLine("after null"), "after null"},
        {"message that is not an object is skipped",
         R"({"type":"user","message":"text"})"
         "\n" +
             userLine("object"),
         "object"},
        {"role of the wrong kind is skipped",
         R"({"type":"user","message":{"role":1,"content":"no"}})"
         "\n" +
             userLine("yes"),
         "yes"},
        {"white space only is skipped", userLine(" \t\n ") + userLine("words"), "words"},
        {"lines that are not JSON are skipped", "not json\n{\"type\":\n" + userLine("valid"),
         "valid"},
        {"invalid UTF-8 reads as U+FFFD",
         "{\"type\":\"user\",\"message\":{\"role\":"
         "\"user\",\"content\":\"bad \xff\"}}\n" +
             userLine("good"),
         "bad \xef\xbf\xbd"},
        {"Latin-1 text and a lone surrogate read as U+FFFD",
         "{\"message\":{\"role\":\"user\",\"content\":\"caf\xe9 \\ud83d!\"}}\n",
         "caf\xef\xbf\xbd \xef\xbf\xbd!"},
        {"CR LF line ends",
         R"({"message":{"role":"user","content":"crlf"}})"
         "\r\n",
         "crlf"},
        {"no user message", cwdLine("/w") + assistantLine("only me"), ""},
        {"empty file", "", ""},
        {"user message after the first 65536 bytes is not read",
         paddingLine(65536) + userLine("too late"), ""},
        {"user message cut by the read limit does not decode",
         paddingLine(65536 - 20) + userLine("straddles the limit"), ""},
        {"user message ending exactly at the limit is read",
         paddingLine(65536 - userLine("just fits").size()) + userLine("just fits"), "just fits"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = env.root() + "/t" + std::to_string(n++) + ".jsonl";
        test::spit(path, c.content);
        EXPECT_EQ(firstUserMessage(path), c.want) << c.name;
    }
    EXPECT_EQ(firstUserMessage(env.root() + "/missing.jsonl"), "");
}

TEST(TranscriptCWD, TableOfFirstLines) {
    test::TestEnv env;
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"first line carries cwd", cwdLine("/Users/ana/app") + userLine("hi"), "/Users/ana/app"},
        {"no line feed at all", R"({"cwd":"/only/line"})", "/only/line"},
        {"member name without regard to case", "{\"CWD\":\"/upper\"}\n", "/upper"},
        {"Latin-1 byte reads as U+FFFD", "{\"cwd\":\"/caf\xe9\"}\n" + userLine("hi"),
         "/caf\xef\xbf\xbd"},
        {"lone surrogate reads as U+FFFD", "{\"cwd\":\"/x\\udc00y\"}\n", "/x\xef\xbf\xbdy"},
        {"cwd only on the second line", userLine("hi") + cwdLine("/second"), ""},
        {"cwd of the wrong kind", "{\"cwd\":7}\n", ""},
        {"first line is not JSON", "garbage\n" + cwdLine("/x"), ""},
        {"first line is an array", "[1,2]\n", ""},
        {"first line of 8192 bytes is read whole", cwdObjectOfSize("/fits", 8192) + "\n", "/fits"},
        {"first line of 8193 bytes is cut and does not decode",
         cwdObjectOfSize("/long", 8193) + "\n", ""},
        {"leading line feed: the whole read is decoded", "\n{\"cwd\":\"/lone\"}\n", "/lone"},
        {"leading line feed before two lines", "\n" + cwdLine("/a") + cwdLine("/b"), ""},
        {"empty file", "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = env.root() + "/t" + std::to_string(n++) + ".jsonl";
        test::spit(path, c.content);
        EXPECT_EQ(transcriptCWD(path), c.want) << c.name;
    }
    EXPECT_EQ(transcriptCWD(env.root() + "/missing.jsonl"), "");
}

// A FIFO named like a transcript has no writer: reading it must not wait for one.
TEST(TranscriptReaders, FifoDoesNotBlock) {
    test::TestEnv env;
    std::string path = env.root() + "/fifo.jsonl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(transcriptCWD(path), "");
    EXPECT_EQ(firstUserMessage(path), "");
}

}  // namespace
}  // namespace ostrel
