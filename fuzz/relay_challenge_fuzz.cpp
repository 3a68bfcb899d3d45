// The daemon's side of the relay's challenge: the first text message on a relay connection,
// answered with proof of the room's key. A real challenge's answer must satisfy the relay.
#include <cstdint>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/relay/relay_auth.h"
#include "fuzz/fuzz_env.h"
#include "relay/rooms/daemon_auth.h"

namespace {

struct Keys {
    ostrel::Bytes priv, pub;
    std::string room;
};

const Keys& keys() {
    static const Keys k = [] {
        auto kp = ostrel::newKeypair();
        if (!kp) ostrel::fuzz::propertyFailed("no key pair");
        Keys k{kp->priv, kp->pub, ostrel::roomID(kp->pub)};
        // A genuine challenge is answered in a way the relay accepts, with the same push key.
        auto challenge = ostrel::relay::newChallenge();
        if (!challenge) ostrel::fuzz::propertyFailed("no challenge");
        auto answer = ostrel::answerChallenge(k.priv, k.pub, k.room, challenge->text);
        if (!answer) ostrel::fuzz::propertyFailed("a genuine challenge was not answered");
        auto checked = ostrel::relay::checkAuthAnswer(*challenge, k.room, answer->text);
        if (!checked || checked->bytes() != answer->pushKey) {
            ostrel::fuzz::propertyFailed("the relay refused a genuine answer");
        }
        return k;
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Keys& k = keys();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = ostrel::answerChallenge(k.priv, k.pub, k.room, text);
    if (answer && answer->pushKey.size() != 32) ostrel::fuzz::propertyFailed("a short push key");
    return 0;
}
