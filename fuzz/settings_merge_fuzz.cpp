// install-hooks on an arbitrary settings file: what is written back must be valid JSON, keep every
// member of the file, and installing twice must give what installing once gives.
#include <cstdint>
#include <string>

#include "daemon/notify/install_hooks.h"
#include "daemon/platform/base/json.h"
#include "fuzz/fuzz_env.h"

namespace {

using nlohmann::json;

bool isOurEvent(const std::string& name) {
    return name == "Notification" || name == "Stop";
}

json install(json doc, const std::string& command) {
    json merged = ostrel::withOstrelHooks(std::move(doc), command);
    const std::string written = ostrel::jsonDumpIndented(merged, 2) + "\n";
    auto reread = ostrel::parseSettingsDocument(written);
    if (!reread) ostrel::fuzz::propertyFailed("the written settings do not read back");
    return std::move(*reread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    auto doc = ostrel::parseSettingsDocument(content);
    if (!doc) return 0;
    const std::string command = ostrel::hookCommand("0123456789abcdef", ostrel::kDefaultHookPort,
                                                    "/home/u/.ostrel/hook-misses");
    json once = install(*doc, command);
    for (const auto& [key, value] : doc->items()) {
        if (!once.contains(key)) ostrel::fuzz::propertyFailed("a member was lost");
        if (key != "hooks") {
            if (once[key] != value) ostrel::fuzz::propertyFailed("a member was changed");
            continue;
        }
        if (!value.is_object()) continue;
        for (const auto& [event, entries] : value.items()) {
            if (!once[key].contains(event)) ostrel::fuzz::propertyFailed("an event was lost");
            if (!isOurEvent(event) && once[key][event] != entries) {
                ostrel::fuzz::propertyFailed("another event's hooks were changed");
            }
        }
    }
    if (install(once, command) != once) ostrel::fuzz::propertyFailed("installing twice differs");
    return 0;
}
