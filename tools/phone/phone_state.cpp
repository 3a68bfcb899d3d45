#include "tools/phone/phone_state.h"

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::phone {

namespace {

constexpr const char* kKeyFile = "key";
constexpr const char* kDaemonsFile = "daemons.json";

}  // namespace

Result<std::string> defaultStateDir() {
    auto home = homeDir();
    if (!home) return home.error();
    return joinPath(*home, ".ostrel-phone");
}

Result<PhoneKey> loadOrCreatePhoneKey(const std::string& dir) {
    if (Status s = mkdirAll(dir, kPhoneDirMode); !s) return Error{s.message()};
    const std::string path = joinPath(dir, kKeyFile);
    if (!pathExists(path)) {
        auto kp = newKeypair();
        if (!kp) return kp.error();
        if (Status s = writeFileAtomic(path, hexLower(kp->priv) + "\n", kPhoneFileMode); !s) {
            return Error{s.message()};
        }
        return PhoneKey{std::move(kp->priv), std::move(kp->pub)};
    }
    auto text = readFile(path);
    if (!text) return text.error();
    auto priv = unhex(trimSpace(*text));
    if (!priv || priv->size() != kKeySize) return Error{"corrupt key file " + path};
    auto pub = publicKeyOf(*priv);
    if (!pub) return pub.error();
    return PhoneKey{std::move(*priv), std::move(*pub)};
}

Result<std::vector<PairedDaemon>> loadDaemons(const std::string& dir) {
    const std::string path = joinPath(dir, kDaemonsFile);
    std::vector<PairedDaemon> out;
    if (!pathExists(path)) return out;
    auto text = readFile(path);
    if (!text) return text.error();
    auto j = jsonParse(*text);
    if (!j || !j->is_array()) return Error{"corrupt daemons file " + path};
    for (const auto& e : *j) {
        PairedDaemon d;
        std::string pub;
        if (!e.is_object() || !jsonReadString(e, "name", d.name) ||
            !jsonReadString(e, "relay", d.relay) || !jsonReadString(e, "pub", pub)) {
            return Error{"corrupt daemons file " + path};
        }
        auto key = unbase64url(pub);
        if (!key || key->size() != kKeySize) return Error{"corrupt daemons file " + path};
        d.pub = std::move(*key);
        out.push_back(std::move(d));
    }
    return out;
}

Status saveDaemon(const std::string& dir, const PairedDaemon& d) {
    if (Status s = mkdirAll(dir, kPhoneDirMode); !s) return s;
    auto daemons = loadDaemons(dir);
    if (!daemons) return daemons.error();
    bool updated = false;
    for (auto& e : *daemons) {
        if (e.pub == d.pub) {
            e = d;
            updated = true;
        }
    }
    if (!updated) daemons->push_back(d);
    Json arr = Json::array();
    for (const auto& e : *daemons) {
        Json o = Json::object();
        o["name"] = e.name;
        o["relay"] = e.relay;
        o["pub"] = base64url(e.pub);
        arr.push_back(std::move(o));
    }
    return writeFileAtomic(joinPath(dir, kDaemonsFile), jsonDump(arr) + "\n", kPhoneFileMode);
}

Result<PairedDaemon> findDaemon(const std::vector<PairedDaemon>& daemons,
                                const std::string& query) {
    if (query.empty()) {
        if (daemons.empty())
            return Error{"no paired daemon (pair one with: ostrel-phone pair LINK)"};
        if (daemons.size() > 1)
            return Error{"several paired daemons: choose one with --daemon NAME"};
        return daemons.front();
    }
    std::vector<const PairedDaemon*> byName;
    for (const auto& d : daemons) {
        if (base64url(d.pub) == query || roomID(d.pub) == query) return d;
        if (d.name == query) byName.push_back(&d);
    }
    if (byName.size() > 1) return Error{"daemon name " + query + " is ambiguous: use its room"};
    if (byName.empty()) return Error{"unknown daemon " + query};
    return *byName.front();
}

}  // namespace ostrel::phone
