#include "daemon/e2e/pairing.h"

#include "daemon/config/state_dir.h"
#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/random.h"
#include "daemon/platform/base/unix_time.h"
#include "daemon/platform/os/fs.h"

namespace ostrel {

namespace {

constexpr std::size_t kPairingSecretSize = 32;
constexpr int kPairPayloadVersion = 1;

// pairingWindow: the content of the pairing file, members "s" and "exp" in this order.
std::string pairingWindowJSON(const std::string& secret, std::int64_t exp) {
    Json w = Json::object();
    w["s"] = secret;
    w["exp"] = exp;
    return jsonDump(w);
}

// pairPayload: the JSON carried in the pair link.
std::string pairPayloadJSON(const std::string& relayURL, const std::string& machineName,
                            const Bytes& dPub, const std::string& secret, std::int64_t exp) {
    Json p = Json::object();
    p["v"] = kPairPayloadVersion;
    p["r"] = relayURL;
    p["n"] = machineName;
    p["d"] = base64url(dPub);
    p["s"] = secret;
    p["exp"] = exp;
    return jsonDump(p);
}

}  // namespace

std::string pairingPath() {
    StateDir dir = ostrelDir();
    // Never a path relative to the working directory when the home directory is unknown.
    if (dir.path.empty()) return "";
    return joinPath(dir.path, "pairing");
}

std::optional<Bytes> activePairingSecret() {
    return activePairingSecretAt(unixSeconds());
}

std::optional<Bytes> activePairingSecretAt(std::int64_t now) {
    auto content = readFile(pairingPath());
    if (!content) return std::nullopt;
    auto parsed = jsonParse(*content);
    wipe(*content);
    if (!parsed) return std::nullopt;
    if (!parsed->is_object()) return std::nullopt;
    std::string secret;
    std::int64_t exp = 0;
    const bool ok = jsonReadString(*parsed, "s", secret) && jsonReadInt64(*parsed, "exp", exp);
    if (!ok || exp < now) return std::nullopt;
    auto decoded = unbase64url(secret);
    wipe(secret);
    if (!decoded || decoded->size() != kPairingSecretSize) return std::nullopt;
    return decoded;
}

void burnPairingSecret() {
    (void)removeFile(pairingPath());
}

Result<PairLink> newPairLink(const std::string& relayURL, const std::string& machineName) {
    auto id = loadOrCreateIdentity();
    if (!id) return id.error();

    auto rnd = secureRandom(kPairingSecretSize);
    if (!rnd) return rnd.error();
    SecretBytes secret(std::move(*rnd));
    std::string secretText = base64url(secret.bytes());
    const std::int64_t exp = unixSeconds() + kPairingWindowSeconds;

    // Replaced in one step, so the daemon reading the window never sees half a file.
    std::string window = pairingWindowJSON(secretText, exp);
    Status written = writeFileAtomic(pairingPath(), window, kStateFileMode);
    wipe(window);
    if (!written) {
        wipe(secretText);
        return Error{written.message()};
    }

    std::string payload = pairPayloadJSON(relayURL, machineName, id->pub, secretText, exp);
    wipe(secretText);
    PairLink out;
    out.link = std::string(kPairLinkPrefix) + base64url(payload);
    wipe(payload);
    out.room = roomID(id->pub);
    return out;
}

}  // namespace ostrel
