// The browser client's files, served read-only at "/": only regular files inside one directory,
// looked up from a request path that cannot leave it (no "..", no hidden names, no escapes, no
// symbolic link out of the directory or to a hidden name in it), and never a directory listing.
// Each file is read once and its one immutable copy is shared by every answer that sends it, so
// that many slow clients cost no copy each; it is read again when the file changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel::relay {

// The policy sent with every answer: scripts and everything else only from this origin, styles
// from this origin and those the terminal view sets from script; connections to this origin and
// to any relay a pair link names (ws: and wss:).
constexpr std::string_view kWebContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self' ws: wss:; worker-src 'self'; manifest-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The largest file served.
constexpr std::size_t kMaxWebFileBytes = 16 * 1024 * 1024;
// How many bytes of files the site keeps read; beyond, others are let go to make room (an answer
// still sending one keeps it until it is done).
constexpr std::size_t kMaxCachedWebBytes = 64 * 1024 * 1024;

// One file as served; never changed once made.
struct StaticFile {
    std::string body;
    std::string contentType;
    std::string etag;  // a strong entity tag of the content, with its double quotes
};

class StaticSite {
  public:
    // The directory `dir`, which must exist; its real path is kept.
    static Result<StaticSite> open(const std::string& dir);

    const std::string& root() const { return root_; }
    // The file for a request path (without its query): "/" is "/index.html". Null when the path
    // is not one this site serves. Keeps the files read (on the relay's one I/O thread).
    std::shared_ptr<const StaticFile> find(std::string_view path) const;

  private:
    // A file read, and what it was when read: changed, it is read again.
    struct Cached {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtimeNs = 0;
        std::shared_ptr<const StaticFile> file;
    };
    explicit StaticSite(std::string root) : root_(std::move(root)) {}
    std::string root_;
    mutable std::map<std::string, Cached> cache_;  // by real path
    mutable std::size_t cachedBytes_ = 0;
};

// Whether an If-None-Match value ("*" or a list of entity tags, weak or strong) names `etag`.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// The directory served when --web is not given: the installed copy (PREFIX/share/ostrel/web
// beside PREFIX/bin) or, for the program in the build tree it was built in, the built copy
// (BUILD/web beside BUILD/bin). Never any other directory that happens to sit beside the program.
// Empty when neither exists.
std::string defaultWebDir();

}  // namespace ostrel::relay
