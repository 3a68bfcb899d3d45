#include "tools/relay/daemon_auth.h"

#include "daemon/e2e/identity.h"
#include "daemon/platform/base/constant_time.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/random.h"
#include "tools/relay/relay_wire.h"

namespace ostrel::relay {

Result<Challenge> newChallenge() {
    auto kp = newKeypair();
    if (!kp) return kp.error();
    auto nonce = secureRandom(kChallengeNonceSize);
    if (!nonce) return nonce.error();
    Challenge c;
    c.ephPriv = SecretBytes(std::move(kp->priv));
    c.ephPub = std::move(kp->pub);
    c.nonce = std::move(*nonce);
    c.text = challengeMessage(c.ephPub, c.nonce);
    return c;
}

Result<SecretBytes> checkAuthAnswer(const Challenge& challenge, const std::string& room,
                                    std::string_view answer) {
    auto a = decodeAuthAnswer(answer);
    if (!a) return Error{"expected auth"};
    auto pub = unbase64url(a->Pub);
    if (!pub || pub->size() != kKeySize) return Error{"bad key"};
    if (roomID(*pub) != room) return Error{"wrong room"};
    auto shared = ecdh(challenge.ephPriv.bytes(), *pub);
    if (!shared) return shared.error();
    SecretBytes secret(std::move(*shared));
    SecretBytes authKey(hkdf32(secret.bytes(), kRelayAuthLabel, toBytes(room)));
    auto mac = unbase64url(a->Mac);
    if (!mac || !constantTimeEqual(*mac, hmacSha256(authKey.bytes(), challenge.nonce))) {
        return Error{"bad mac"};
    }
    return SecretBytes(hkdf32(secret.bytes(), kPushLabel, toBytes(room)));
}

}  // namespace ostrel::relay
