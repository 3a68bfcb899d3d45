// A transcript file of the assistant: its first line (the working directory) and its first user
// message (the title), as the session catalogue reads them and sends them to a phone.
#include <cstdint>
#include <fstream>
#include <string>

#include "daemon/platform/base/json.h"
#include "daemon/sessions/catalogue.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = ostrel::fuzz::fuzzHome() + "/transcript.jsonl";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ostrel::sessionItem item{"resume:x", "resume", ostrel::firstUserMessage(path),
                             ostrel::transcriptCWD(path)};
    (void)ostrel::jsonDump(ostrel::sessionItemJson(item));
    return 0;
}
