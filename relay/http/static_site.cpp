#include "relay/http/static_site.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/os/fs.h"
#include "daemon/platform/os/this_process.h"

namespace ostrel::relay {

namespace {

bool safeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::string dirName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Whether some segment of a path inside the site ("/a/b") starts with ".".
bool hasHiddenSegment(std::string_view path) {
    for (std::size_t at = path.find('/'); at != std::string_view::npos;
         at = path.find('/', at + 1)) {
        if (at + 1 < path.size() && path[at + 1] == '.') return true;
    }
    return false;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether a request path names a file inside the site: segments of letters, digits, "-", "_"
// and ".", none empty or starting with ".", nothing escaped.
bool safeWebPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    if (path.empty()) return false;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        if (seg.empty() || seg.front() == '.') return false;
        for (char c : seg) {
            if (!safeChar(c)) return false;
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
        if (path.empty()) return false;  // a trailing "/" names a directory
    }
    return true;
}

// The Content-Type for a file name, by its extension.
std::string contentTypeFor(std::string_view name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 11> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [ext, type] : types) {
        if (name.ends_with(ext)) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace

Result<StaticSite> StaticSite::open(const std::string& dir) {
    auto real = realPath(dir);
    if (!real) return Error{"web directory " + dir + ": " + real.message()};
    auto info = fileInfo(*real);
    if (!info || !info->isDir) return Error{"web directory " + dir + " is not a directory"};
    return StaticSite(std::move(*real));
}

std::shared_ptr<const StaticFile> StaticSite::find(std::string_view path) const {
    std::string_view rel = path == "/" ? std::string_view("/index.html") : path;
    if (!safeWebPath(rel)) return nullptr;
    // Symbolic links inside the directory are followed only when they stay inside it and lead to
    // no hidden name there.
    auto real = realPath(root_ + std::string(rel));
    if (!real || !real->starts_with(root_ + "/") ||
        hasHiddenSegment(std::string_view(*real).substr(root_.size()))) {
        return nullptr;
    }
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const std::int64_t mtimeNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (auto it = cache_.find(*real); it != cache_.end()) {
        const Cached& c = it->second;
        if (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
            c.mtimeNs == mtimeNs) {
            return c.file;
        }
        cachedBytes_ -= c.file->body.size();
        cache_.erase(it);
    }
    auto body = readRegularFile(*real, kMaxWebFileBytes);
    if (!body) return nullptr;
    auto file = std::make_shared<StaticFile>();
    // Built by appending: GCC 12 at -O2 warns wrongly (-Wrestrict) about "\"" + std::string.
    const std::string digest = hexLower(sha256(toBytes(*body)));
    file->etag.append(1, '"').append(digest, 0, 32).append(1, '"');
    file->contentType = contentTypeFor(*real);
    file->body = std::move(*body);
    while (!cache_.empty() && cachedBytes_ + file->body.size() > kMaxCachedWebBytes) {
        cachedBytes_ -= cache_.begin()->second.file->body.size();
        cache_.erase(cache_.begin());
    }
    cachedBytes_ += file->body.size();
    cache_[*real] = Cached{st.st_dev, st.st_ino, st.st_size, mtimeNs, file};
    return file;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
    if (trimSpace(ifNoneMatch) == "*") return true;
    while (!ifNoneMatch.empty()) {
        auto comma = ifNoneMatch.find(',');
        std::string_view tag = trimSpace(ifNoneMatch.substr(0, comma));
        // If-None-Match compares weakly: "W/" makes no difference.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
        if (comma == std::string_view::npos) break;
        ifNoneMatch.remove_prefix(comma + 1);
    }
    return false;
}

std::string defaultWebDir() {
    auto exe = executablePath();
    if (!exe) return {};
    const std::string bin = dirName(*exe);
    const std::string prefix = dirName(bin);
    if (const std::string installed = prefix + "/share/ostrel/web"; StaticSite::open(installed)) {
        return installed;
    }
    // The built copy, only for the program where this build put it: a copy of the program
    // elsewhere must not serve whatever "web" directory sits beside its own.
    auto builtBin = realPath(std::string(OSTREL_BUILD_DIR) + "/bin");
    if (const std::string built = prefix + "/web";
        builtBin && *builtBin == bin && StaticSite::open(built)) {
        return built;
    }
    return {};
}

}  // namespace ostrel::relay
