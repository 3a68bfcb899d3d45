// The `pair` command: opens a pairing window and shows its link.
#pragma once

#include <string>

#include "daemon/platform/base/result.h"

namespace ostrel {

// `pair --json`: one line {"link":...,"room":...,"url":...}, where url is the page address a
// phone's camera opens.
Status runPairJSON(const std::string& relayURL, const std::string& machineName);
// `pair`: the page address as a terminal QR code, the address itself and the room, with a warning
// when the address is one no phone can reach.
Status runPair(const std::string& relayURL, const std::string& machineName);

}  // namespace ostrel
