// The body of a POST to /hook, as the assistant's hook (or anyone on the network with the hook
// token) sends it: decoded, then turned into the notice pushed to the phones.
#include <cstdint>

#include "daemon/notify/hook_payload.h"
#include "daemon/platform/base/json.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto payload = ostrel::decodeHookPayload(body);
    if (!payload) return 0;
    auto notice = ostrel::describeHook(payload->HookEventName, payload->Message, payload->CWD,
                                       payload->TranscriptPath);
    // The notice goes out as JSON: it must encode whatever bytes the body held.
    ostrel::Json j = ostrel::Json::object();
    j["title"] = notice.title;
    j["body"] = notice.body;
    (void)ostrel::jsonDump(j);
    return 0;
}
