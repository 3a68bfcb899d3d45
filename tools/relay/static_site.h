// The browser client's files, served read-only at "/": only regular files inside one directory,
// looked up from a request path that cannot leave it (no "..", no hidden names, no escapes, no
// symbolic link out of the directory), and never a directory listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/result.h"

namespace ostrel::relay {

// The policy sent with every page file: scripts and everything else only from this origin, styles
// from this origin and those the terminal view sets from script; connections to this origin and
// to any relay a pair link names (ws: and wss:).
constexpr std::string_view kWebContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// The largest file served.
constexpr std::size_t kMaxWebFileBytes = 16 * 1024 * 1024;

struct StaticFile {
    std::string body;
    std::string contentType;
};

class StaticSite {
  public:
    // The directory `dir`, which must exist; its real path is kept.
    static Result<StaticSite> open(const std::string& dir);

    const std::string& root() const { return root_; }
    // The file for a request path (without its query): "/" is "/index.html". Nothing when the
    // path is not one this site serves.
    std::optional<StaticFile> find(std::string_view path) const;

  private:
    explicit StaticSite(std::string root) : root_(std::move(root)) {}
    std::string root_;
};

// The Content-Type for a file name, by its extension.
std::string contentTypeFor(std::string_view name);

// Whether a request path names a file inside the site: segments of letters, digits, "-", "_"
// and ".", none empty or starting with ".", nothing escaped.
bool safeWebPath(std::string_view path);

// The directory served when --web is not given: the installed copy (PREFIX/share/ostrel/web
// beside PREFIX/bin) or, in a build tree, the built copy (BUILD/web beside BUILD/bin). Empty when
// neither exists.
std::string defaultWebDir();

}  // namespace ostrel::relay
