// The `pair` command: opens a pairing window and shows its link.
#pragma once

#include <string>

#include "daemon/platform/result.h"

namespace ostrel {

// `pair --json`: one line {"link":...,"room":...}.
Status runPairJSON(const std::string& relayURL, const std::string& machineName);
// `pair`: the link as a terminal QR code, the link itself and the room.
Status runPair(const std::string& relayURL, const std::string& machineName);

}  // namespace ostrel
