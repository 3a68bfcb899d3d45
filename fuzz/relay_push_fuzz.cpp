// A push request's body at the relay. With the first byte odd, the decoded request is signed
// with the room's true key and key name, so that the check reaches the time stamp.
#include <cstdint>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/protocol/wire.h"
#include "fuzz/fuzz_env.h"
#include "relay/push/endpoint.h"
#include "relay/push/replay.h"

namespace {

struct Fixture {
    ostrel::Bytes pub;
    std::string room;
    ostrel::Bytes pushKey;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        auto kp = ostrel::newKeypair();
        if (!kp) ostrel::fuzz::propertyFailed("no key pair");
        return Fixture{kp->pub, ostrel::roomID(kp->pub), ostrel::Bytes(32, 0x5a)};
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = fixture();
    ostrel::fuzz::FuzzInput in(data, size);
    const bool sign = (in.byte() & 1) != 0;
    auto req = ostrel::relay::decodePushRequest(in.rest());
    if (!req) return 0;
    if (sign) {
        req->Pub = ostrel::base64url(f.pub);
        req->Mac = ostrel::base64url(ostrel::hmacSha256(
            f.pushKey,
            ostrel::toBytes(ostrel::pushSignedText(f.room, req->Ts, req->Title, req->Body))));
    }
    const std::int64_t now = 1765800000;
    ostrel::Status verdict =
        ostrel::relay::verifyPush(*req, f.room, ostrel::SecretBytes(f.pushKey), now);
    if (sign && verdict &&
        (req->Ts < now - ostrel::relay::kPushClockSkewSeconds ||
         req->Ts > now + ostrel::relay::kPushClockSkewSeconds)) {
        ostrel::fuzz::propertyFailed("a push outside the time window was accepted");
    }
    if (verdict) (void)ostrel::relay::pushLogLine(f.room, *req);
    return 0;
}
