// The proof a daemon gives of the room's private key: the relay sends a fresh X25519 key and a
// random nonce; the daemon answers with the HMAC-SHA256 of the nonce under a key derived from
// their shared secret and the room name. The same secret yields the room's push key.
#pragma once

#include <string>
#include <string_view>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/result.h"

namespace ostrel::relay {

struct Challenge {
    SecretBytes ephPriv;
    Bytes ephPub;
    Bytes nonce;
    std::string text;  // the challenge message as sent
};
Result<Challenge> newChallenge();

// Checks the daemon's answer for `room` and returns the room's push key. Errors: "expected auth",
// "bad key", "wrong room", the key-agreement error, "bad mac".
Result<SecretBytes> checkAuthAnswer(const Challenge& challenge, const std::string& room,
                                    std::string_view answer);

}  // namespace ostrel::relay
