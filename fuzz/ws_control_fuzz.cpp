// A text message from a /ws client (or a phone's control message): the JSON control decoder.
#include <cstdint>

#include "daemon/protocol/control_msg.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ostrel::decodeControlMsg(text);
    return 0;
}
