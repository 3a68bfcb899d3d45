// The pair link a phone scans or is pasted: the phone tool's decoder.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "tools/phone/pair_link_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    auto payload = ostrel::phone::decodePairLink(link);
    if (payload && (payload->DPub.size() != 32 || payload->Sec.size() != 32)) {
        ostrel::fuzz::propertyFailed("a decoded link with a key of the wrong size");
    }
    return 0;
}
