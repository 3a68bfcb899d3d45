#include "tools/phone/pair_link_decoder.h"

#include <boost/algorithm/string/predicate.hpp>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/pairing.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"

namespace ostrel::phone {

namespace {

Result<Bytes> keyMember(const Json& j, const char* name, const char* what) {
    std::string text;
    if (!jsonReadString(j, name, text) || text.empty()) {
        return Error{std::string("pair link without ") + what};
    }
    auto b = unbase64url(text);
    if (!b || b->size() != kKeySize) return Error{std::string("pair link with a bad ") + what};
    return *b;
}

// The payload of a pair link, or of the page address a pairing code holds (the payload is its
// fragment); empty when the text is neither.
std::string_view pairPayloadText(std::string_view text) {
    std::string_view prefix = kPairLinkPrefix;
    if (text.starts_with(prefix)) return text.substr(prefix.size());
    if (!boost::algorithm::istarts_with(text, "http://") &&
        !boost::algorithm::istarts_with(text, "https://")) {
        return {};
    }
    auto hash = text.find('#');
    return hash == std::string_view::npos ? std::string_view{} : text.substr(hash + 1);
}

}  // namespace

Result<pairPayload> decodePairLink(const std::string& link) {
    std::string_view payload = pairPayloadText(trimSpace(link));
    if (payload.empty()) return Error{"not a pair link"};
    auto raw = unbase64url(payload);
    if (!raw) return Error{"not a pair link"};
    auto j = jsonParse(toString(*raw));
    if (!j || !j->is_object()) return Error{"not a pair link"};
    pairPayload p;
    if (!jsonReadInt64(*j, "v", p.V) || !jsonReadString(*j, "r", p.Relay) ||
        !jsonReadString(*j, "n", p.Name) || !jsonReadInt64(*j, "exp", p.Exp)) {
        return Error{"pair link with malformed members"};
    }
    if (p.V != 1) return Error{"unsupported pair link version " + std::to_string(p.V)};
    if (p.Relay.empty()) return Error{"pair link without a relay URL"};
    auto d = keyMember(*j, "d", "daemon key");
    if (!d) return d.error();
    auto s = keyMember(*j, "s", "pairing secret");
    if (!s) return s.error();
    p.DPub = std::move(*d);
    p.Sec = std::move(*s);
    return p;
}

}  // namespace ostrel::phone
