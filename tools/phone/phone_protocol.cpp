#include "tools/phone/phone_protocol.h"

#include "daemon/platform/base/json.h"
#include "daemon/platform/base/random.h"

namespace ostrel::phone {

namespace {

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes inner(std::uint8_t kind, std::string_view body) {
    Bytes out;
    out.reserve(body.size() + 1);
    out.push_back(kind);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

Result<Bytes> makePairRequest(const Bytes& pairingSecret, const Bytes& dPub,
                              const Bytes& phonePub) {
    auto nonce = secureRandom(kNonceSize);
    if (!nonce) return nonce.error();
    SecretBytes pairKey(hkdf32(pairingSecret, kPairLabel, {}));
    Bytes msg;
    msg.reserve(kPairRequestMinSize);
    msg.push_back(kFramePairRequest);
    msg.insert(msg.end(), nonce->begin(), nonce->end());
    Bytes sealed = aeadSeal(pairKey.bytes(), *nonce, phonePub, dPub);
    msg.insert(msg.end(), sealed.begin(), sealed.end());
    return msg;
}

Result<std::string> openPairAck(const Bytes& pairingSecret, const Bytes& phonePub,
                                const Bytes& ack) {
    if (ack.size() < kPairAckMinSize || ack[0] != kFramePairAck) {
        return Error{"malformed pair ack"};
    }
    SecretBytes pairKey(hkdf32(pairingSecret, kPairLabel, {}));
    auto plain = aeadOpen(pairKey.bytes(), slice(ack, kPairAckNonceOffset, kPairAckCipherOffset),
                          slice(ack, kPairAckCipherOffset, ack.size()), phonePub);
    if (!plain || plain->size() < 2 || (*plain)[0] != 'o' || (*plain)[1] != 'k') {
        return Error{"pair ack decrypt failed"};
    }
    return std::string(plain->begin() + 2, plain->end());
}

Result<PhoneHandshake> PhoneHandshake::start(const Bytes& dPub, const Bytes& phonePub) {
    auto eph = newKeypair();
    if (!eph) return eph.error();
    auto es = ecdh(eph->priv, dPub);
    if (!es) return es.error();
    auto nonce = secureRandom(kNonceSize);
    if (!nonce) return nonce.error();
    SecretBytes hs1Key(hkdf32(*es, kHs1Label, concat(eph->pub, dPub)));
    PhoneHandshake h;
    h.hs1_.reserve(kHs1MinSize);
    h.hs1_.push_back(kFrameHs1);
    h.hs1_.insert(h.hs1_.end(), eph->pub.begin(), eph->pub.end());
    h.hs1_.insert(h.hs1_.end(), nonce->begin(), nonce->end());
    Bytes sealed = aeadSeal(hs1Key.bytes(), *nonce, phonePub, {});
    h.hs1_.insert(h.hs1_.end(), sealed.begin(), sealed.end());
    h.ephPriv_ = SecretBytes(std::move(eph->priv));
    h.es_ = SecretBytes(std::move(*es));
    return h;
}

Result<std::unique_ptr<session>> PhoneHandshake::finish(const Bytes& phonePriv,
                                                        const Bytes& phonePub,
                                                        const Bytes& hs2) const {
    if (hs2.size() != kHs2Size || hs2[0] != kFrameHs2) return Error{"malformed hs2"};
    Bytes dEph = slice(hs2, kHs2EphOffset, kHs2NonceOffset);
    auto se = ecdh(phonePriv, dEph);
    if (!se) return se.error();
    SecretBytes seKey(std::move(*se));
    SecretBytes hs2Key(hkdf32(seKey.bytes(), kHs2Label, concat(dEph, phonePub)));
    auto random = aeadOpen(hs2Key.bytes(), slice(hs2, kHs2NonceOffset, kHs2CipherOffset),
                           slice(hs2, kHs2CipherOffset, hs2.size()), {});
    if (!random || random->size() != kHandshakeRandomSize) return Error{"hs2 decrypt failed"};
    auto ee = ecdh(ephPriv_.bytes(), dEph);
    if (!ee) return ee.error();
    SecretBytes ikm(concat(concat(*ee, seKey.bytes()), es_.bytes()));
    wipe(*ee);
    SecretBytes secret(hkdf32(ikm.bytes(), kSessionLabel, *random));
    SessionKeys keys = sessionKeys(secret.bytes());
    // The phone seals what the daemon opens, and opens what the daemon seals.
    auto sess = std::make_unique<session>(std::move(keys.c2d), std::move(keys.d2c));
    return sess;
}

Bytes innerTerminal(std::string_view bytes) {
    return inner(kInnerTerminal, bytes);
}

Bytes innerDeviceToken(std::string_view token) {
    return inner(kInnerDeviceToken, token);
}

Bytes innerList() {
    Json j = Json::object();
    j["type"] = "list";
    return inner(kInnerControl, jsonDump(j));
}

Bytes innerAttach(const std::string& target) {
    Json j = Json::object();
    j["type"] = "attach";
    if (!target.empty()) j["target"] = target;
    return inner(kInnerControl, jsonDump(j));
}

Bytes innerResize(std::uint16_t cols, std::uint16_t rows) {
    Json j = Json::object();
    j["type"] = "resize";
    j["cols"] = cols;
    j["rows"] = rows;
    return inner(kInnerControl, jsonDump(j));
}

std::optional<std::vector<SessionEntry>> decodeSessionList(std::string_view body) {
    auto j = jsonParse(body);
    if (!j || !j->is_object()) return std::nullopt;
    std::string type;
    if (!jsonReadString(*j, "type", type) || type != "sessions") return std::nullopt;
    const Json* items = jsonMember(*j, "items");
    if (items == nullptr || !items->is_array()) return std::nullopt;
    std::vector<SessionEntry> out;
    for (const auto& it : *items) {
        SessionEntry e;
        if (!it.is_object() || !jsonReadString(it, "id", e.id) ||
            !jsonReadString(it, "kind", e.kind) || !jsonReadString(it, "title", e.title) ||
            !jsonReadString(it, "detail", e.detail)) {
            return std::nullopt;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace ostrel::phone
