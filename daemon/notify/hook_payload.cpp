#include "daemon/notify/hook_payload.h"

#include "daemon/config/settings.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

std::optional<hookPayload> decodeHookPayload(std::string_view body) {
    auto value = jsonParseFirst(body);
    if (!value) return std::nullopt;
    hookPayload p;
    if (value->is_null()) return p;  // null decodes into a record without changing it
    if (!value->is_object()) return std::nullopt;
    if (!jsonReadString(*value, "hook_event_name", p.HookEventName) ||
        !jsonReadString(*value, "message", p.Message) || !jsonReadString(*value, "cwd", p.CWD) ||
        !jsonReadString(*value, "transcript_path", p.TranscriptPath)) {
        return std::nullopt;
    }
    return p;
}

HookNotice describeHook(std::string_view event, std::string_view message, std::string_view cwd,
                        std::string_view /*transcriptPath*/) {
    if (event == "Stop") {
        std::string dir = baseName(cwd);
        if (dir.empty() || dir == "." || dir == "/") return {settings().name, "Claude finished"};
        return {settings().name, "Claude finished in " + dir};
    }
    if (event == "Notification") {
        return {settings().name,
                message.empty() ? std::string("Claude needs your input") : std::string(message)};
    }
    return {};
}

}  // namespace ostrel
