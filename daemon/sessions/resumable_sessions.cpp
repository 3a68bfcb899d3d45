// The coding assistant's recent transcripts, as "resume" catalogue entries.
//
// Every transcript is listed and stat'ed, but only the ones that are kept are opened: the
// ordering needs nothing but the modification times, and an entry's contents never decide whether
// it is kept. So the cost of a listing grows with the number of files, not with their contents,
// and each kept transcript costs one bounded read for its first line and one for its first user
// message. The entries are the same as if every transcript had been read.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/platform/os/fs.h"
#include "daemon/sessions/catalogue.h"
#include "daemon/sessions/detail_text.h"

namespace ostrel {

namespace {

constexpr std::string_view kProjectsDir = ".claude/projects";
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// A transcript found while listing, before anything of its contents is read.
struct transcriptFile {
    const std::string* project;  // the project directory's name, owned by the listing
    std::string name;            // the file name, "<id>.jsonl"
    std::chrono::system_clock::time_point mod;
};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The working directory a project directory's name stands for: "-Users-ana-app" is
// "/Users/ana/app" with every "/" written as "-".
std::string cwdFromProjectName(std::string_view project) {
    if (!project.empty() && project.front() == '-') project.remove_prefix(1);
    std::string cwd = "/";
    cwd += project;
    std::replace(cwd.begin(), cwd.end(), '-', '/');
    return cwd;
}

// Every transcript with its modification time, from one listing per project directory. Nothing
// is opened here.
std::vector<transcriptFile> listTranscripts(const std::string& projectsDir,
                                            const std::vector<DirEntry>& projects) {
    std::vector<transcriptFile> files;
    auto isTranscriptName = [](std::string_view name) { return endsWith(name, kTranscriptSuffix); };
    for (const DirEntry& project : projects) {
        if (!project.isDir) continue;
        auto entries = listDirInfo(joinPath(projectsDir, project.name), isTranscriptName);
        if (!entries) continue;
        for (DirEntryInfo& entry : *entries) {
            if (entry.info.isDir) continue;
            files.push_back(
                transcriptFile{&project.name, std::move(entry.name), entry.info.modified});
        }
    }
    return files;
}

// Reads what the entry shows from the transcript itself.
sessionItem resumeItem(const std::string& projectsDir, const transcriptFile& file,
                       std::chrono::system_clock::time_point now) {
    const std::string path = joinPath(joinPath(projectsDir, *file.project), file.name);
    const std::string id = file.name.substr(0, file.name.size() - kTranscriptSuffix.size());
    std::string cwd = transcriptCWD(path);
    if (cwd.empty()) cwd = cwdFromProjectName(*file.project);
    const std::string base = baseName(cwd);
    std::string title = firstUserMessage(path);
    if (title.empty()) title = base;
    std::string age = humanAge(elapsedSince(now, file.mod));
    if (age != "just now") age += " ago";
    std::string detail = base;
    detail += kDetailSeparator;
    detail += age;
    return sessionItem{"resume:" + id + ":" + cwd, "resume", std::move(title), std::move(detail)};
}

}  // namespace

std::vector<sessionItem> listResumableSessions(std::size_t limit) {
    std::vector<sessionItem> items;
    auto home = homeDir();
    if (!home) return items;
    const auto now = std::chrono::system_clock::now();
    const std::string projectsDir = joinPath(*home, kProjectsDir);
    auto projects = listDir(projectsDir);
    if (!projects) return items;
    std::vector<transcriptFile> files = listTranscripts(projectsDir, *projects);
    // Newest first. Equal times are ordered by project and name only to make the result
    // repeatable.
    auto newerFirst = [](const transcriptFile& a, const transcriptFile& b) {
        if (a.mod != b.mod) return a.mod > b.mod;
        if (*a.project != *b.project) return *a.project < *b.project;
        return a.name < b.name;
    };
    const std::size_t keep = std::min(limit, files.size());
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(keep), files.end(),
                      newerFirst);
    items.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i)
        items.push_back(resumeItem(projectsDir, files[i], now));
    return items;
}

}  // namespace ostrel
