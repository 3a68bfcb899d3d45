// Fixtures of the session tests: transcript trees with chosen modification times, a PATH of the
// test's choosing, and small programs standing in for tmux or the coding assistant.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "daemon/sessions/catalogue.h"

namespace ostrel::test {

using Clock = std::chrono::system_clock;

// Lines of a transcript, as the assistant writes them.
std::string cwdLine(const std::string& cwd);
// A user message whose "content" is the given JSON value (a string or an array).
std::string userLine(const Json& content);
std::string assistantLine(const std::string& text);

// Writes HOME/.claude/projects/PROJECT/ID.jsonl with `content` and the modification time `mod`;
// returns its path.
std::string writeTranscript(const std::string& home, const std::string& project,
                            const std::string& id, const std::string& content,
                            Clock::time_point mod);
void setModTime(const std::string& path, Clock::time_point mod);

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);

// Puts a directory in front of PATH, or replaces PATH, for the lifetime of the object.
class ScopedPath {
  public:
    ScopedPath(const std::string& dir, bool replace);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::string old_;
};

// Sets the --session and --cmd settings for the lifetime of the object.
class ScopedSettings {
  public:
    ScopedSettings(const std::string& session, const std::string& cmd);
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

  private:
    std::string session_, cmd_;
};

// The items as one comparable text per item, for readable failure messages.
std::vector<std::string> describe(const std::vector<sessionItem>& items);

}  // namespace ostrel::test
