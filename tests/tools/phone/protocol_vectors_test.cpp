// The shared protocol vectors (tests/vectors/protocol_vectors.json), which the browser client's
// tests check too: every expected byte string is recomputed here from the fixed inputs with the
// daemon's primitives, and the daemon's and ostrel-phone's own code must produce or accept it.
#include <gtest/gtest.h>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"
#include "tools/phone/pair_link_decoder.h"
#include "tools/phone/phone_protocol.h"

namespace ostrel::phone {
namespace {

void append(Bytes& to, const Bytes& b) {
    to.insert(to.end(), b.begin(), b.end());
}

class ProtocolVectors : public ::testing::Test {
  protected:
    void SetUp() override {
        auto text = readFile(OSTREL_VECTORS_FILE);
        ASSERT_TRUE(text) << text.message();
        auto j = jsonParse(*text);
        ASSERT_TRUE(j && j->is_object());
        v_ = std::move(*j);
    }
    Bytes hex(const Json& j) const {
        auto b = unhex(j.get<std::string>());
        EXPECT_TRUE(b) << j;
        return b ? *b : Bytes{};
    }
    Bytes in(const char* name) const { return hex(v_["inputs"][name]); }
    std::string text(const Json& j) const { return j.get<std::string>(); }

    Json v_;
};

TEST_F(ProtocolVectors, KeysRoomAndPairExchange) {
    const Bytes dPub = *publicKeyOf(in("daemonPriv"));
    const Bytes pPub = *publicKeyOf(in("phonePriv"));
    EXPECT_EQ(hexLower(dPub), text(v_["daemonPub"]));
    EXPECT_EQ(hexLower(pPub), text(v_["phonePub"]));
    EXPECT_EQ(roomID(dPub), text(v_["room"]));

    const Bytes pairKey = hkdf32(in("pairingSecret"), kPairLabel, {});
    EXPECT_EQ(hexLower(pairKey), text(v_["pairKey"]));
    Bytes request{kFramePairRequest};
    append(request, in("pairNonce"));
    append(request, aeadSeal(pairKey, in("pairNonce"), pPub, dPub));
    EXPECT_EQ(hexLower(request), text(v_["pairRequest"]));
    // The daemon opens the browser's pair request to the phone key.
    auto opened = openPairRequest(in("pairingSecret"), dPub, hex(v_["pairRequest"]));
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(*opened, pPub);

    const std::string name = text(v_["inputs"]["machineName"]);
    Bytes ack{kFramePairAck};
    append(ack, in("ackNonce"));
    append(ack,
           aeadSeal(pairKey, in("ackNonce"), toBytes(std::string(kPairAckPrefix) + name), pPub));
    EXPECT_EQ(hexLower(ack), text(v_["pairAck"]));
    auto ackName = openPairAck(in("pairingSecret"), pPub, hex(v_["pairAck"]));
    ASSERT_TRUE(ackName) << ackName.message();
    EXPECT_EQ(*ackName, name);
}

TEST_F(ProtocolVectors, HandshakeAndSession) {
    const Bytes dPriv = in("daemonPriv");
    const Bytes dPub = *publicKeyOf(dPriv);
    const Bytes pPub = *publicKeyOf(in("phonePriv"));
    const Bytes pEph = *publicKeyOf(in("phoneEphPriv"));
    const Bytes dEph = *publicKeyOf(in("daemonEphPriv"));

    const Bytes es = *ecdh(dPriv, pEph);
    Bytes hs1{kFrameHs1};
    append(hs1, pEph);
    append(hs1, in("hs1Nonce"));
    append(hs1, aeadSeal(hkdf32(es, kHs1Label, concat(pEph, dPub)), in("hs1Nonce"), pPub, {}));
    EXPECT_EQ(hexLower(hs1), text(v_["hs1"]));

    const Bytes se = *ecdh(in("daemonEphPriv"), pPub);
    Bytes hs2{kFrameHs2};
    append(hs2, dEph);
    append(hs2, in("hs2Nonce"));
    append(hs2, aeadSeal(hkdf32(se, kHs2Label, concat(dEph, pPub)), in("hs2Nonce"),
                         in("handshakeRandom"), {}));
    EXPECT_EQ(hexLower(hs2), text(v_["hs2"]));

    const Bytes ee = *ecdh(in("daemonEphPriv"), pEph);
    const Bytes secret = hkdf32(concat(concat(ee, se), es), kSessionLabel, in("handshakeRandom"));
    EXPECT_EQ(hexLower(secret), text(v_["sessionSecret"]));
    SessionKeys keys = sessionKeys(secret);
    EXPECT_EQ(hexLower(keys.c2d), text(v_["c2d"]));
    EXPECT_EQ(hexLower(keys.d2c), text(v_["d2c"]));

    // The daemon accepts the browser's hs1 and knows the phone by it.
    auto answered = daemonHandshake(
        dPriv, dPub, [&](const Bytes& k) { return k == pPub; }, hex(v_["hs1"]));
    ASSERT_TRUE(answered) << answered.message();
    EXPECT_EQ(answered->phonePub, pPub);
    EXPECT_EQ(answered->hs2.size(), kHs2Size);

    // The daemon's session seals the frames the browser opens, and opens the ones it seals.
    session daemon(keys.d2c, keys.c2d);
    for (const auto& f : v_["daemonToPhone"])
        EXPECT_EQ(hexLower(daemon.sealData(hex(f["plain"]))), text(f["frame"]));
    for (const auto& f : v_["phoneToDaemon"]) {
        auto plain = daemon.openData(hex(f["frame"]));
        ASSERT_TRUE(plain) << plain.message();
        EXPECT_EQ(hexLower(*plain), text(f["plain"]));
    }
    session phoneSide(keys.c2d, keys.d2c);
    for (const auto& f : v_["phoneToDaemon"])
        EXPECT_EQ(hexLower(phoneSide.sealData(hex(f["plain"]))), text(f["frame"]));
}

TEST_F(ProtocolVectors, InnerMessagesAndPairLink) {
    const Json& inner = v_["inner"];
    EXPECT_EQ(hexLower(innerList()), text(inner["list"]));
    EXPECT_EQ(hexLower(innerAttach("")), text(inner["attachDefault"]));
    EXPECT_EQ(hexLower(innerAttach(text(inner["attachTarget"]["target"]))),
              text(inner["attachTarget"]["bytes"]));
    EXPECT_EQ(hexLower(innerResize(inner["resize"]["cols"].get<std::uint16_t>(),
                                   inner["resize"]["rows"].get<std::uint16_t>())),
              text(inner["resize"]["bytes"]));
    EXPECT_EQ(hexLower(innerDeviceToken(text(inner["deviceToken"]["token"]))),
              text(inner["deviceToken"]["bytes"]));

    auto p = decodePairLink(text(v_["pairLink"]["link"]));
    ASSERT_TRUE(p) << p.message();
    EXPECT_EQ(p->Relay, text(v_["pairLink"]["relay"]));
    EXPECT_EQ(p->Name, text(v_["pairLink"]["name"]));
    EXPECT_EQ(p->Exp, v_["pairLink"]["exp"].get<std::int64_t>());
    EXPECT_EQ(hexLower(p->DPub), text(v_["daemonPub"]));
    EXPECT_EQ(hexLower(p->Sec), text(v_["inputs"]["pairingSecret"]));

    // The page address of a pairing code carries the same payload as its fragment.
    const std::string payload = text(v_["pairLink"]["link"]).substr(16);
    for (const std::string page : {"http://192.168.1.5:9800/#", "HTTPS://relay.example/o/#"}) {
        auto fromPage = decodePairLink(page + payload);
        ASSERT_TRUE(fromPage) << page << ": " << fromPage.message();
        EXPECT_EQ(fromPage->Sec, p->Sec) << page;
    }
    for (const std::string& bad :
         std::vector<std::string>{"https://relay.example/", "https://relay.example/#",
                                  "ftp://relay.example/#" + payload}) {
        auto refused = decodePairLink(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.message(), "not a pair link") << bad;
    }
}

}  // namespace
}  // namespace ostrel::phone
