#include "tests/daemon/sessions/sessions_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "daemon/config/settings.h"
#include "tests/support/test_env.h"

namespace ostrel::test {

std::string cwdLine(const std::string& cwd) {
    Json j = Json::object();
    j["type"] = "system";
    j["cwd"] = cwd;
    return j.dump() + "\n";
}

std::string userLine(const Json& content) {
    Json j = Json::object();
    j["type"] = "user";
    j["message"] = Json::object();
    j["message"]["role"] = "user";
    j["message"]["content"] = content;
    return j.dump() + "\n";
}

std::string assistantLine(const std::string& text) {
    Json j = Json::object();
    j["type"] = "assistant";
    j["message"] = Json::object();
    j["message"]["role"] = "assistant";
    j["message"]["content"] = text;
    return j.dump() + "\n";
}

std::string writeTranscript(const std::string& home, const std::string& project,
                            const std::string& id, const std::string& content,
                            Clock::time_point mod) {
    std::string dir = home + "/.claude/projects/" + project;
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + id + ".jsonl";
    spit(path, content);
    setModTime(path, mod);
    return path;
}

void setModTime(const std::string& path, Clock::time_point mod) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mod.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = static_cast<long>(ns % 1000000000);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path);
    }
}

void writeScript(const std::string& path, const std::string& body) {
    spit(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

ScopedPath::ScopedPath(const std::string& dir, bool replace) {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    std::string now = replace ? dir : dir + ":" + old_;
    ::setenv("PATH", now.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    ::setenv("PATH", old_.c_str(), 1);
}

ScopedSettings::ScopedSettings(const std::string& session, const std::string& cmd)
    : session_(settings().session), cmd_(settings().cmd) {
    mutableSettings().session = session;
    mutableSettings().cmd = cmd;
}

ScopedSettings::~ScopedSettings() {
    mutableSettings().session = session_;
    mutableSettings().cmd = cmd_;
}

std::vector<std::string> describe(const std::vector<sessionItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item.Kind + " | " + item.ID + " | " + item.Title + " | " + item.Detail);
    }
    return out;
}

}  // namespace ostrel::test
