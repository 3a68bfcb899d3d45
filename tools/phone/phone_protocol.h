// The phone's side of the pair exchange, the handshake and the inner messages: the mirror image
// of what the daemon does. The byte layouts are the ones in daemon/protocol/wire.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/handshake.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "daemon/protocol/wire.h"

namespace ostrel::phone {

// 0x01, nonce, the phone key sealed under the pair key with the daemon key as associated data.
Result<Bytes> makePairRequest(const Bytes& pairingSecret, const Bytes& dPub, const Bytes& phonePub);
// The daemon's machine name from a pair acknowledgement: "malformed pair ack" or
// "pair ack decrypt failed".
Result<std::string> openPairAck(const Bytes& pairingSecret, const Bytes& phonePub,
                                const Bytes& ack);

// One handshake in progress: the phone's ephemeral key and the es secret, and hs1 to send.
class PhoneHandshake {
  public:
    static Result<PhoneHandshake> start(const Bytes& dPub, const Bytes& phonePub);
    const Bytes& hs1() const { return hs1_; }
    // Opens hs2 and returns the session: sealing with the client-to-daemon key, opening with the
    // daemon-to-client key. Errors: "malformed hs2", the key-agreement error, "hs2 decrypt
    // failed".
    Result<std::unique_ptr<session>> finish(const Bytes& phonePriv, const Bytes& phonePub,
                                            const Bytes& hs2) const;

  private:
    SecretBytes ephPriv_;
    SecretBytes es_;
    Bytes hs1_;
};

// Inner messages, the plaintexts of data frames: kind byte, then the body.
Bytes innerTerminal(std::string_view bytes);
Bytes innerDeviceToken(std::string_view token);
// {"type":"list"}
Bytes innerList();
// {"type":"attach","target":T}; without "target" when it is empty.
Bytes innerAttach(const std::string& target);
// {"type":"resize","cols":C,"rows":R}
Bytes innerResize(std::uint16_t cols, std::uint16_t rows);

struct SessionEntry {
    std::string id;
    std::string kind;
    std::string title;
    std::string detail;
};
// The session list from a control message body ({"items":[…],"type":"sessions"}); nothing when
// it is not one.
std::optional<std::vector<SessionEntry>> decodeSessionList(std::string_view body);

}  // namespace ostrel::phone
