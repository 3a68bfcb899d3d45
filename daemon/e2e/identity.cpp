#include "daemon/e2e/identity.h"

#include "daemon/config/state_dir.h"
#include "daemon/platform/encoding.h"
#include "daemon/platform/fs.h"

namespace ostrel {

namespace {

constexpr std::size_t kRoomDigestBytes = 16;

// A file of the state directory; "" when the home directory is unknown, so that no caller ever
// falls back to a path relative to the working directory.
std::string stateFile(const char* name) {
    StateDir dir = ostrelDir();
    if (dir.path.empty()) return "";
    return joinPath(dir.path, name);
}

// The identity file's content: the private key in lower-case hex and a newline.
Result<Identity> parseIdentity(std::string& content, const std::string& path) {
    std::string_view text = trimSpace(content);
    auto priv = unhex(text);
    wipe(content);
    if (!priv || priv->size() != kKeySize) {
        if (priv) wipe(*priv);
        return Error{"corrupt identity file " + path};
    }
    Identity id;
    id.priv = std::move(*priv);
    auto pub = publicKeyOf(id.priv);
    if (!pub) return pub.error();
    id.pub = std::move(*pub);
    return id;
}

}  // namespace

std::string identityPath() {
    return stateFile("identity");
}

Result<Identity> loadOrCreateIdentity() {
    StateDir dir = ostrelDir();
    if (!dir.created) return Error{dir.created.message()};
    const std::string path = joinPath(dir.path, "identity");

    if (auto content = readFile(path)) return parseIdentity(*content, path);

    auto kp = newKeypair();
    if (!kp) return kp.error();
    std::string text = hexLower(kp->priv) + "\n";
    // A daemon and a `pair` command may both find no identity at the same moment. The file is
    // therefore linked into place only if it is still missing; whoever comes second loads the
    // key that the first one wrote, so both end up with the same identity.
    auto created = createFileOnce(path, text, kStateFileMode);
    wipe(text);
    if (!created) return created.error();
    if (*created) {
        Identity id;
        id.priv = kp->priv;
        id.pub = kp->pub;
        return id;
    }
    auto content = readFile(path);
    if (!content) return content.error();
    return parseIdentity(*content, path);
}

std::string roomID(const Bytes& pub) {
    Bytes digest = sha256(pub);
    digest.resize(kRoomDigestBytes);
    return base64url(digest);
}

std::string authorizedPath() {
    return stateFile("authorized");
}

std::set<std::string> loadAuthorized() {
    std::set<std::string> keys;
    auto content = readFile(authorizedPath());
    if (!content) return keys;
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty()) keys.emplace(line);
    }
    return keys;
}

Status addAuthorized(const Bytes& phonePub) {
    const std::string key = base64url(phonePub);
    if (loadAuthorized().count(key) != 0) return {};
    // The whole file is replaced at once, so that a reader (a handshake) never sees half a key
    // and a full disk leaves the earlier keys as they were, without a broken last line.
    return appendFileAtomic(authorizedPath(), key + "\n", kStateFileMode);
}

}  // namespace ostrel
