// The pairing window (~/.ostrel/pairing) and the pair link shown to a new phone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel {

constexpr long long kPairingWindowSeconds = 600;
constexpr const char* kPairLinkPrefix = "ostrel://pair?p=";

std::string pairingPath();
// The secret of an open window (expiry not passed, up to and including its second), or nothing.
std::optional<Bytes> activePairingSecret();
// The same, with the current Unix time in whole seconds given.
std::optional<Bytes> activePairingSecretAt(std::int64_t now);
// Removes the window; errors are ignored.
void burnPairingSecret();

struct PairLink {
    std::string link;
    std::string room;
};
// Opens a new ten-minute window (replacing any earlier one) and returns its link.
Result<PairLink> newPairLink(const std::string& relayURL, const std::string& machineName);

}  // namespace ostrel
