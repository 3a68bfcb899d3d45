// tmux's list-sessions output (session names are anyone's choice), parsed into catalogue entries
// that go to a phone as JSON.
#include <chrono>
#include <cstdint>

#include "daemon/platform/base/json.h"
#include "daemon/sessions/catalogue.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));
    for (const auto& item : ostrel::parseTmuxSessions(output, now)) {
        if (item.ID.rfind("tmux:", 0) != 0) ostrel::fuzz::propertyFailed("an entry without tmux:");
        (void)ostrel::jsonDump(ostrel::sessionItemJson(item));
    }
    return 0;
}
