// The daemon's answer to the relay's challenge: proof that it holds the room's private key, and
// the room's push key derived from the same shared secret.
#pragma once

#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel {

struct ChallengeAnswer {
    std::string text;  // the "auth" message to send back
    Bytes pushKey;
};

// Answers the challenge message `challengeText` for `room`: "expected challenge", "bad challenge
// key", "bad challenge nonce" or the key-agreement error.
Result<ChallengeAnswer> answerChallenge(const Bytes& dPriv, const Bytes& dPub,
                                        const std::string& room, std::string_view challengeText);

}  // namespace ostrel
