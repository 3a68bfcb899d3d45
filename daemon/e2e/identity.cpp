#include "daemon/e2e/identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "daemon/config/state_dir.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/os/fs.h"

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

Result<std::set<std::string>> loadAuthorized() {
    std::set<std::string> keys;
    const std::string path = authorizedPath();
    if (path.empty()) return keys;
    auto content = readFileIfExists(path);
    if (!content) return content.error();
    if (!*content) return keys;
    std::string_view rest = **content;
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
    auto keys = loadAuthorized();
    if (!keys) return keys.error();
    if (keys->count(key) != 0) return {};
    // The whole file is replaced at once, so that a reader (a handshake) never sees half a key
    // and a full disk leaves the earlier keys as they were, without a broken last line.
    return appendFileAtomic(authorizedPath(), key + "\n", kStateFileMode);
}

namespace {

long long nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

#ifdef __APPLE__
constexpr auto kModified = [](const struct stat& st) { return st.st_mtimespec; };
constexpr auto kChanged = [](const struct stat& st) { return st.st_ctimespec; };
#else
constexpr auto kModified = [](const struct stat& st) { return st.st_mtim; };
constexpr auto kChanged = [](const struct stat& st) { return st.st_ctim; };
#endif

}  // namespace

Result<bool> AuthorizedKeys::contains(const std::string& phoneKey) {
    const std::string path = authorizedPath();
    struct stat st {};
    std::optional<Stamp> now;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (!path.empty() && errno != ENOENT) return osError("stat", path, errno);
        now = Stamp{};  // no file: no phone paired
    } else {
        now = Stamp{static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                    nanoseconds(kModified(st)), nanoseconds(kChanged(st))};
    }
    if (stamp_ != now) {
        auto keys = loadAuthorized();
        if (!keys) {
            stamp_.reset();
            return keys.error();
        }
        keys_ = std::move(*keys);
        stamp_ = now;
    }
    return keys_.count(phoneKey) != 0;
}

}  // namespace ostrel
