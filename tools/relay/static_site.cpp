#include "tools/relay/static_site.h"

#include <array>
#include <utility>

#include "daemon/platform/fs.h"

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

}  // namespace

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

Result<StaticSite> StaticSite::open(const std::string& dir) {
    auto real = realPath(dir);
    if (!real) return Error{"web directory " + dir + ": " + real.message()};
    auto info = fileInfo(*real);
    if (!info || !info->isDir) return Error{"web directory " + dir + " is not a directory"};
    return StaticSite(std::move(*real));
}

std::optional<StaticFile> StaticSite::find(std::string_view path) const {
    std::string_view rel = path == "/" ? std::string_view("/index.html") : path;
    if (!safeWebPath(rel)) return std::nullopt;
    // Symbolic links inside the directory are followed only when they stay inside it.
    auto real = realPath(root_ + std::string(rel));
    if (!real || !real->starts_with(root_ + "/")) return std::nullopt;
    auto body = readRegularFile(*real, kMaxWebFileBytes);
    if (!body) return std::nullopt;
    return StaticFile{std::move(*body), contentTypeFor(*real)};
}

std::string defaultWebDir() {
    auto exe = executablePath();
    if (!exe) return {};
    const std::string prefix = dirName(dirName(*exe));
    for (const std::string& candidate : {prefix + "/share/ostrel/web", prefix + "/web"}) {
        if (StaticSite::open(candidate)) return candidate;
    }
    return {};
}

}  // namespace ostrel::relay
