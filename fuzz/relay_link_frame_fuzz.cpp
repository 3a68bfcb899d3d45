// A frame another relay node published to this node's subjects, as the node takes it apart:
// anything that decodes must encode back to the same bytes, and a batch must split into
// messages that fill its payload exactly, in the order they were appended.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_env.h"
#include "relay/cluster/cluster_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::relay;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto frame = decodeLinkFrame(message);
    if (!frame) return 0;
    if (encodeLinkFrame(*frame) != message) {
        ostrel::fuzz::propertyFailed("a decoded frame does not encode back to its bytes");
    }
    if (frame->kind != LinkKind::batch) return 0;
    std::string again;
    for (std::string_view m : frame->batch)
        appendToBatch(again, m);
    if (again != frame->payload) {
        ostrel::fuzz::propertyFailed("a batch's messages do not make up its payload");
    }
    return 0;
}
