// hookPayload: the members of the assistant's hook input that the daemon reads, and the
// notification (title and body) that an event becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct hookPayload {
    std::string HookEventName;   // "hook_event_name": selects the notification
    std::string Message;         // "message": body of a "Notification" event
    std::string CWD;             // "cwd": directory named in a "Stop" event
    std::string TranscriptPath;  // "transcript_path": decoded, not used
};

// Decodes the first JSON value of a hook request's body; whatever follows it is not read.
// Nothing when there is no value, it is malformed, it is neither an object nor null, or a known
// member is not a string. Member names match without regard to case; others are ignored.
std::optional<hookPayload> decodeHookPayload(std::string_view body);

struct HookNotice {
    std::string title;  // empty: the event is not notified
    std::string body;
};

// "Stop" and "Notification" become a notice titled with the machine name; any other event an
// empty one. The transcript path is not used.
HookNotice describeHook(std::string_view event, std::string_view message, std::string_view cwd,
                        std::string_view transcriptPath);

}  // namespace ostrel
