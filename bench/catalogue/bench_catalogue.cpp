// Resumable-session listing over a large transcript history: 5,000 transcripts of 200 KB each in
// 50 project directories, under a temporary HOME that is removed at the end.
//
// Times listResumableSessions(12), which opens only the transcripts it keeps, against the same
// listing done by reading every transcript (the reference below), checks that both give the same
// entries, and prints one JSON line. "pass" says whether the entries are identical and ours is at
// least kTargetSpeedup times faster; the exit status is 1 only when the entries differ or the
// tree cannot be built, since the speed depends on the machine.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/platform/base/json.h"
#include "daemon/platform/os/fs.h"
#include "daemon/sessions/catalogue.h"

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono;

constexpr int kProjects = 50;
constexpr int kTranscripts = 5000;
constexpr std::size_t kFileBytes = 200 * 1024;
constexpr std::size_t kLimit = 12;
constexpr int kRounds = 5;
constexpr double kTargetSpeedup = 20;

// ---- The reference: every transcript is read, then sorted and cut to the limit. ----

struct candidate {
    ostrel::sessionItem item;
    Clock::time_point mod;
    std::string path;
};

std::string cwdFromProjectName(std::string project) {
    if (!project.empty() && project.front() == '-') project.erase(0, 1);
    std::replace(project.begin(), project.end(), '-', '/');
    return "/" + project;
}

std::vector<ostrel::sessionItem> listEveryTranscript(std::size_t limit) {
    using namespace ostrel;
    std::vector<sessionItem> out;
    auto home = homeDir();
    if (!home) return out;
    const auto now = Clock::now();
    const std::string projectsDir = joinPath(*home, ".claude/projects");
    auto projects = listDir(projectsDir);
    if (!projects) return out;
    std::vector<candidate> candidates;
    for (const auto& project : *projects) {
        if (!project.isDir) continue;
        const std::string dir = joinPath(projectsDir, project.name);
        // Listed as ours lists, so that the two differ only in what they read.
        auto entries =
            listDirInfo(dir, [](std::string_view name) { return name.ends_with(".jsonl"); });
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (e.info.isDir) continue;
            const std::string path = joinPath(dir, e.name);
            std::string cwd = transcriptCWD(path);
            if (cwd.empty()) cwd = cwdFromProjectName(project.name);
            std::string base = baseName(cwd);
            std::string title = firstUserMessage(path);
            if (title.empty()) title = base;
            std::string age = humanAge(now - e.info.modified);
            if (age != "just now") age += " ago";
            candidates.push_back({{"resume:" + e.name.substr(0, e.name.size() - 6) + ":" + cwd,
                                   "resume", title, base + " \u00b7 " + age},
                                  e.info.modified,
                                  path});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
        return a.mod != b.mod ? a.mod > b.mod : a.path < b.path;
    });
    for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
        out.push_back(candidates[i].item);
    }
    return out;
}

// ---- The transcript tree. ----

std::string line(const ostrel::Json& j) {
    return j.dump() + "\n";
}

// A transcript as the assistant writes one: a first line (with the working directory for half
// of them), a command message that is skipped, the user's request with an image before its text,
// then assistant output up to exactly kFileBytes.
std::string transcript(int n, const std::string& cwd) {
    using ostrel::Json;
    std::string s;
    if (n % 2 == 0) {
        s += line({{"type", "system"}, {"cwd", cwd}, {"sessionId", std::to_string(n)}});
    } else {
        s += line({{"type", "summary"}, {"summary", "Work on item " + std::to_string(n)}});
    }
    s +=
        line({{"type", "user"},
              {"message", {{"role", "user"}, {"content", "<command-name>/clear</command-name>"}}}});
    Json content = Json::array();
    content.push_back(
        {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "iVBORw0KGgo"}}}});
    content.push_back({{"type", "text"},
                       {"text", "Please refactor module " + std::to_string(n) +
                                    " so that the tests in its directory pass again"}});
    s += line({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}});
    const std::string chunk(1900, 'w');
    while (s.size() < kFileBytes) {
        s +=
            line({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", chunk}}}});
    }
    s.resize(kFileBytes - 1);
    s += "\n";
    return s;
}

bool setModTime(const std::string& path, Clock::time_point t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
    ts[1] = ts[0];
    return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// File k of project p is the (k * kProjects + p)-th newest, one minute apart, the newest twelve
// and a half hours old, so that the ages of the kept entries cannot change during the run.
bool buildTree(const std::string& home) {
    const auto newest = Clock::now() - hours(12) - minutes(30);
    for (int p = 0; p < kProjects; ++p) {
        const std::string project = "-Users-ana-code-project" + std::to_string(p);
        const std::string dir = home + "/.claude/projects/" + project;
        if (!ostrel::mkdirAll(dir, 0700)) return false;
        for (int k = 0; k < kTranscripts / kProjects; ++k) {
            const int n = k * kProjects + p;
            const std::string path = dir + "/" + std::to_string(100000 + n) + "-conversation.jsonl";
            if (!ostrel::writeFile(
                    path, transcript(n, "/Users/ana/code/project" + std::to_string(p)), 0600)) {
                return false;
            }
            if (!setModTime(path, newest - minutes(n))) return false;
        }
    }
    return true;
}

template <class F>
double millis(F&& f) {
    auto start = steady_clock::now();
    f();
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double round2(double v) {
    return static_cast<double>(static_cast<long long>(v * 100 + 0.5)) / 100;
}

}  // namespace

int main() {
    std::string root = (std::filesystem::temp_directory_path() / "bench-catalogue-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string home = root + "/home";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);

    int status = 1;
    ostrel::Json report = ostrel::Json::object();
    report["bench"] = "catalogue";
    if (buildTree(home)) {
        std::vector<double> ours, reference;
        std::vector<ostrel::sessionItem> oursItems, referenceItems;
        bool identical = true;
        // Alternating rounds, so both see the same state of the page cache.
        for (int r = 0; r < kRounds; ++r) {
            reference.push_back(millis([&] { referenceItems = listEveryTranscript(kLimit); }));
            ours.push_back(millis([&] { oursItems = ostrel::listResumableSessions(kLimit); }));
            auto same = [](const ostrel::sessionItem& a, const ostrel::sessionItem& b) {
                return a.ID == b.ID && a.Kind == b.Kind && a.Title == b.Title &&
                       a.Detail == b.Detail;
            };
            identical =
                identical && oursItems.size() == kLimit &&
                oursItems.size() == referenceItems.size() &&
                std::equal(oursItems.begin(), oursItems.end(), referenceItems.begin(), same);
        }
        const double oursMs = median(ours), referenceMs = median(reference);
        const double speedup = oursMs > 0 ? referenceMs / oursMs : 0;
        const bool pass = identical && speedup >= kTargetSpeedup;
        report["transcripts"] = kTranscripts;
        report["projects"] = kProjects;
        report["file_bytes"] = kFileBytes;
        report["limit"] = kLimit;
        report["rounds"] = kRounds;
        report["ours_ms"] = round2(oursMs);
        report["reference_ms"] = round2(referenceMs);
        report["speedup"] = round2(speedup);
        report["target_speedup"] = kTargetSpeedup;
        report["identical"] = identical;
        report["pass"] = pass;
        status = identical ? 0 : 1;
    } else {
        report["error"] = "could not build the transcript tree";
    }

    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    std::printf("%s\n", ostrel::jsonDump(report).c_str());
    return status;
}
