// Files, directories and the home directory.
// Error messages follow the "open PATH: reason" form so that logs name what failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/base/result.h"

namespace ostrel {

// $HOME, or the error "$HOME is not defined".
Result<std::string> homeDir();

// Joins two path elements with one "/".
std::string joinPath(std::string_view a, std::string_view b);
// The last element of a path; trailing slashes are ignored; "/" for a path of slashes only,
// "." for an empty one.
std::string baseName(std::string_view path);

Result<std::string> readFile(const std::string& path);
// The whole content, or nothing when the file does not exist; any other failure (no access, a
// directory, no descriptor left) is an error, so that a caller never takes an unreadable file
// for a missing one.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
// Reads at most `limit` bytes with one read(2) call. Never waits: a FIFO without data reads as
// empty or fails.
Result<std::string> readFileOnce(const std::string& path, size_t limit);
// The whole content of a regular file of at most `limit` bytes. The file is opened without
// following a final symbolic link and without blocking, and checked on the open descriptor:
// "not a regular file" for a directory, FIFO, device or link, "too large" beyond the limit.
Result<std::string> readRegularFile(const std::string& path, size_t limit);
// Creates (with `mode`) or truncates the file and writes `data`; an existing file keeps its mode.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes `data` to a temporary file in the same directory, flushes it to disk and renames it over
// `path`, so that `path` always holds either the old or the new content.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` with `data` only when it does not exist yet, never replacing an existing file:
// the content goes to a temporary file in the same directory, which is flushed and then hard-linked
// to `path`. Readers therefore see either no file or the whole content. True when this call
// created the file, false when `path` already existed (its content untouched).
Result<bool> createFileOnce(const std::string& path, std::string_view data, mode_t mode);
// Opens for appending (creating with `mode`) and writes `data` in one write(2) call. A short
// write (a full disk) is an error and leaves the part that was written.
Status appendFile(const std::string& path, std::string_view data, mode_t mode);
// Appends `data` by writing the old content followed by `data` through writeFileAtomic, so that
// `path` holds either the old or the new content and never a part of `data`, also when the disk
// is full. A missing file is created with `mode`; an existing one keeps its permissions. A file
// that exists but cannot be read is an error and is left alone. For small files with one writer.
Status appendFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates the directory and any missing parents with `mode`; existing ones keep theirs.
Status mkdirAll(const std::string& path, mode_t mode);
Status removeFile(const std::string& path);
// Whether the path exists, following symbolic links.
bool pathExists(const std::string& path);
// The absolute path with every symbolic link resolved (realpath(3)); an error when it does not
// exist.
Result<std::string> realPath(const std::string& path);

struct DirEntry {
    std::string name;
    bool isDir = false;  // a directory itself, not a symbolic link to one
};
// Entries of a directory without "." and "..", in ascending order of name. An entry removed
// while the listing runs may be left out.
Result<std::vector<DirEntry>> listDir(const std::string& path);

struct FileInfo {
    bool isDir = false;
    std::chrono::system_clock::time_point modified;
    off_t size = 0;
};
// lstat(2): a symbolic link is described itself.
Result<FileInfo> fileInfo(const std::string& path);

struct DirEntryInfo {
    std::string name;
    FileInfo info;  // lstat(2) of the entry
};
// The entries of a directory whose names `want` accepts, with their file information, in
// ascending order of name. Each entry is looked up relative to the open directory, which keeps
// listing large directories cheap. Entries whose information cannot be read are left out.
Result<std::vector<DirEntryInfo>> listDirInfo(const std::string& path,
                                              const std::function<bool(std::string_view)>& want);

// "op PATH: strerror(errno)".
Error osError(std::string_view op, const std::string& path, int err);

}  // namespace ostrel
