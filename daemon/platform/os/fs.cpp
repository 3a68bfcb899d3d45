#include "daemon/platform/os/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/random.h"

namespace ostrel {

Error osError(std::string_view op, const std::string& path, int err) {
    std::string msg(op);
    msg += ' ';
    msg += path;
    msg += ": ";
    msg += std::strerror(err);
    return Error{msg};
}

Result<std::string> homeDir() {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0') return Error{"$HOME is not defined"};
    return std::string(h);
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    if (out.empty()) return std::string(b);
    if (out.back() != '/') out += '/';
    while (!b.empty() && b.front() == '/')
        b.remove_prefix(1);
    out += b;
    return out;
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

namespace {

Result<std::string> readFd(int fd, const std::string& path, size_t limit, bool once) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (once) break;
    }
    return out;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return osError("open", path, errno);
    return readFd(fd.get(), path, static_cast<size_t>(-1), false);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return osError("open", path, errno);
    }
    auto content = readFd(fd.get(), path, static_cast<size_t>(-1), false);
    if (!content) return content.error();
    return std::optional<std::string>(std::move(*content));
}

Result<std::string> readFileOnce(const std::string& path, size_t limit) {
    // Non-blocking, so that a FIFO or device under that name cannot stall the caller; regular
    // files ignore the flag.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return osError("open", path, errno);
    // One read(2) of up to `limit` bytes into a buffer of exactly that size.
    std::string out(limit, '\0');
    for (;;) {
        ssize_t n = ::read(fd.get(), out.data(), limit);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        out.resize(static_cast<size_t>(n));
        return out;
    }
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) return osError("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return osError("fstat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
    if (static_cast<unsigned long long>(st.st_size) > limit) return Error{path + ": too large"};
    auto data = readFd(fd.get(), path, limit + 1, false);
    if (data && data->size() > limit) return Error{path + ": too large"};
    return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return osError("open", path, errno);
    Status st = writeAll(fd.get(), data, path);
    if (::close(fd.release()) != 0 && st.ok()) return osError("close", path, errno);
    return st;
}

namespace {

// Writes data to a fresh temporary file beside path and makes it durable; on
// success the caller owns the returned temporary name and must rename, link or
// unlink it. On failure nothing is left behind.
Result<std::string> writeDurableTemp(const std::string& path, std::string_view data, mode_t mode) {
    auto rnd = secureRandom(6);
    if (!rnd) return rnd.error();
    std::string tmp = path + ".tmp-" + hexLower(*rnd);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return osError("open", tmp, errno);
    Status st = writeAll(fd.get(), data, tmp);
    if (st.ok() && ::fchmod(fd.get(), mode) != 0) st = osError("chmod", tmp, errno);
    if (st.ok() && ::fsync(fd.get()) != 0) st = osError("sync", tmp, errno);
    if (::close(fd.release()) != 0 && st.ok()) st = osError("close", tmp, errno);
    if (!st.ok()) {
        ::unlink(tmp.c_str());
        return Error{st.message()};
    }
    return tmp;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    auto tmp = writeDurableTemp(path, data, mode);
    if (!tmp) return tmp.error();
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        Status st = osError("rename", *tmp, errno);
        ::unlink(tmp->c_str());
        return st;
    }
    // Make the rename itself durable; a failure here leaves a correct file behind.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

Result<bool> createFileOnce(const std::string& path, std::string_view data, mode_t mode) {
    auto tmp = writeDurableTemp(path, data, mode);
    if (!tmp) return tmp.error();
    // link(2) fails with EEXIST instead of replacing, unlike rename(2).
    bool created = ::link(tmp->c_str(), path.c_str()) == 0;
    int linkErr = errno;
    ::unlink(tmp->c_str());
    if (!created && linkErr != EEXIST) return osError("link", path, linkErr);
    return created;
}

Status appendFile(const std::string& path, std::string_view data, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
    if (fd.get() < 0) return osError("open", path, errno);
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) return osError("write", path, errno);
    if (static_cast<size_t>(n) != data.size()) return Error{"write " + path + ": short write"};
    return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return osError("mkdir", path, ENOTDIR);
    }
    auto slash = path.find_last_not_of('/');
    if (slash != std::string::npos) {
        auto parentEnd = path.rfind('/', slash);
        if (parentEnd != std::string::npos && parentEnd > 0) {
            Status p = mkdirAll(path.substr(0, parentEnd), mode);
            if (!p.ok()) return p;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return osError("mkdir", path, err);
    }
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
    return {};
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return osError("realpath", path, errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

namespace {

// Calls `visit` for every entry of the directory but "." and "..", with the directory's
// descriptor; fails only when the directory cannot be opened or read.
Status forEachEntry(const std::string& path, const std::function<void(int, const dirent&)>& visit) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return osError("open", path, errno);
    const int dfd = ::dirfd(d);
    int err = 0;
    for (;;) {
        // readdir tells its end from its failure only by errno, so errno is cleared right before
        // each call: what `visit` leaves in it is no failure of the listing.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        visit(dfd, *e);
    }
    ::closedir(d);
    if (err != 0) return osError("readdirent", path, err);
    return {};
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
    std::vector<DirEntry> out;
    Status listed = forEachEntry(path, [&](int, const dirent& e) {
        DirEntry entry{e.d_name, false};
        if (e.d_type == DT_DIR) {
            entry.isDir = true;
        } else if (e.d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(joinPath(path, entry.name).c_str(), &st) == 0) {
                entry.isDir = S_ISDIR(st.st_mode);
            } else if (errno == ENOENT) {
                return;  // removed since it was read: as if it had never been there
            }
        }
        out.push_back(std::move(entry));
    });
    if (!listed) return Error{listed.message()};
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

namespace {

FileInfo fileInfoOf(const struct stat& st) {
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.size = st.st_size;
#ifdef __APPLE__
    auto ts = st.st_mtimespec;
#else
    auto ts = st.st_mtim;
#endif
    // Times the clock cannot represent (centuries away) are clamped instead of overflowing.
    using Clock = std::chrono::system_clock;
    constexpr auto maxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (ts.tv_sec > maxSeconds) {
        info.modified = Clock::time_point::max();
    } else if (ts.tv_sec < -maxSeconds) {
        info.modified = Clock::time_point::min();
    } else {
        info.modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
    return info;
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
    return fileInfoOf(st);
}

Result<std::vector<DirEntryInfo>> listDirInfo(const std::string& path,
                                              const std::function<bool(std::string_view)>& want) {
    std::vector<DirEntryInfo> out;
    Status listed = forEachEntry(path, [&](int dfd, const dirent& e) {
        std::string_view name = e.d_name;
        if (!want(name)) return;
        struct stat st {};
        if (::fstatat(dfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out.push_back(DirEntryInfo{std::string(name), fileInfoOf(st)});
        }
    });
    if (!listed) return Error{listed.message()};
    std::sort(out.begin(), out.end(),
              [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
    return out;
}

Status appendFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string content;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
        mode = st.st_mode & 07777;
        auto old = readFd(fd.get(), path, static_cast<size_t>(-1), false);
        if (!old) return old.error();
        content = std::move(*old);
    } else if (errno != ENOENT) {
        return osError("open", path, errno);
    }
    content.append(data);
    return writeFileAtomic(path, content, mode);
}

}  // namespace ostrel
