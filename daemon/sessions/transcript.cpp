// Reading a coding-assistant transcript: the working directory of its first line and its first
// real user message. Each costs one read of a bounded size, however large the file is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"
#include "daemon/sessions/catalogue.h"

namespace ostrel {

namespace {

// Bytes read for the first line and for the search of the first user message.
constexpr std::size_t kFirstLineReadLimit = 8192;
constexpr std::size_t kUserMessageReadLimit = 65536;

// A title longer than this is cut to kTitleKeep bytes followed by the ellipsis.
constexpr std::size_t kTitleMax = 60;
constexpr std::size_t kTitleKeep = 57;
constexpr std::string_view kEllipsis = "\u2026";

// The text of a user message's "content": the string itself, or the first non-empty "text" of an
// array element whose "type" is "text" ("" when there is none). Nothing when the content is of
// another kind or an element has members of the wrong kind.
std::optional<std::string> contentText(const Json* content) {
    if (content == nullptr) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    if (content->is_null()) return std::string();
    if (!content->is_array()) return std::nullopt;
    std::optional<std::string> found;
    for (const Json& element : *content) {
        if (element.is_null()) continue;
        if (!element.is_object()) return std::nullopt;
        std::string type, text;
        if (!jsonReadString(element, "type", type) || !jsonReadString(element, "text", text)) {
            return std::nullopt;
        }
        if (!found && type == "text" && !text.empty()) found = std::move(text);
    }
    return found.value_or(std::string());
}

// The text of one transcript line if it is a user message; nothing otherwise.
std::optional<std::string> userMessageText(std::string_view line) {
    auto value = jsonParse(line);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_object()) return std::nullopt;
    std::string type;
    if (!jsonReadString(*value, "type", type)) return std::nullopt;
    const Json* message = jsonMember(*value, "message");
    if (message == nullptr || message->is_null()) return std::nullopt;
    if (!message->is_object()) return std::nullopt;
    std::string role;
    if (!jsonReadString(*message, "role", role) || role != "user") return std::nullopt;
    return contentText(jsonMember(*message, "content"));
}

// Line feeds become spaces and surrounding white space goes.
std::string normalizedText(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return std::string(trimSpace(text));
}

// Counted in bytes: the cut may fall inside a multi-byte character, which the JSON writer later
// replaces with U+FFFD.
std::string shortTitle(std::string text) {
    if (text.size() > kTitleMax) {
        text.resize(kTitleKeep);
        text += kEllipsis;
    }
    return text;
}

}  // namespace

std::string transcriptCWD(const std::string& path) {
    auto data = readFileOnce(path, kFirstLineReadLimit);
    if (!data) return "";
    std::string_view first = *data;
    // A line feed as the very first byte does not end the line (the whole read is decoded).
    if (auto lf = first.find('\n'); lf != std::string_view::npos && lf > 0) {
        first = first.substr(0, lf);
    }
    auto value = jsonParse(first);
    if (!value || !(value->is_object() || value->is_null())) return "";
    std::string cwd;
    if (value->is_object() && !jsonReadString(*value, "cwd", cwd)) return "";
    return cwd;
}

std::string firstUserMessage(const std::string& path) {
    auto data = readFileOnce(path, kUserMessageReadLimit);
    if (!data) return "";
    std::string_view rest = *data;
    // Every line of the bytes read, the last one possibly cut off by the limit (it then does not
    // decode).
    for (;;) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (auto text = userMessageText(line)) {
            std::string normalized = normalizedText(std::move(*text));
            // Empty texts and texts starting with "<" (markup the assistant inserts, such as
            // command output) are not what the user typed.
            if (!normalized.empty() && normalized.front() != '<') return shortTitle(normalized);
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return "";
}

}  // namespace ostrel
