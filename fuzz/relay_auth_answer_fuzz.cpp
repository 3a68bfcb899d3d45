// The relay's check of a daemon's answer to its challenge. With the first byte odd, the answer
// names the room's true key, so that the check goes on to the key agreement and the MAC.
#include <cstdint>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "fuzz/fuzz_env.h"
#include "relay/rooms/daemon_auth.h"

namespace {

struct Fixture {
    ostrel::relay::Challenge challenge;
    std::string pub;
    std::string room;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        auto kp = ostrel::newKeypair();
        auto challenge = ostrel::relay::newChallenge();
        if (!kp || !challenge) ostrel::fuzz::propertyFailed("no key pair or challenge");
        return Fixture{std::move(*challenge), ostrel::base64url(kp->pub), ostrel::roomID(kp->pub)};
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = fixture();
    ostrel::fuzz::FuzzInput in(data, size);
    const bool trueKey = (in.byte() & 1) != 0;
    std::string answer(in.rest());
    if (trueKey) {
        ostrel::Json j = ostrel::Json::object();
        j["type"] = "auth";
        j["pub"] = f.pub;
        j["mac"] = answer;
        answer = ostrel::jsonDump(j);
    }
    auto key = ostrel::relay::checkAuthAnswer(f.challenge, f.room, answer);
    if (key) ostrel::fuzz::propertyFailed("an answer without the room's private key passed");
    return 0;
}
