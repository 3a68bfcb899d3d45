#include "daemon/relay/relay_auth.h"

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/protocol/wire.h"

namespace ostrel {

Result<ChallengeAnswer> answerChallenge(const Bytes& dPriv, const Bytes& dPub,
                                        const std::string& room, std::string_view challengeText) {
    auto challenge = jsonParse(challengeText);
    std::string type, eph, nonce;
    if (!challenge || !challenge->is_object() || !jsonReadString(*challenge, "type", type) ||
        !jsonReadString(*challenge, "eph", eph) || !jsonReadString(*challenge, "nonce", nonce) ||
        type != "challenge") {
        return Error{"expected challenge"};
    }
    auto ephKey = unbase64url(eph);
    if (!ephKey || ephKey->size() != kKeySize) return Error{"bad challenge key"};
    auto nonceBytes = unbase64url(nonce);
    if (!nonceBytes) return Error{"bad challenge nonce"};
    auto shared = ecdh(dPriv, *ephKey);
    if (!shared) return Error{shared.message()};
    SecretBytes secret(std::move(*shared));

    const Bytes roomBytes = toBytes(room);
    SecretBytes authKey(hkdf32(secret.bytes(), kRelayAuthLabel, roomBytes));
    Bytes mac = hmacSha256(authKey.bytes(), *nonceBytes);
    Json answer = Json::object();
    answer["mac"] = base64url(mac);
    answer["pub"] = base64url(dPub);
    answer["type"] = "auth";
    return ChallengeAnswer{jsonDump(answer), hkdf32(secret.bytes(), kPushLabel, roomBytes)};
}

}  // namespace ostrel
