#include "daemon/sessions/attach_target.h"

#include <string_view>

#include "daemon/config/settings.h"

namespace ostrel {

namespace {

constexpr std::string_view kTmuxPrefix = "tmux:";
constexpr std::string_view kResumePrefix = "resume:";
constexpr std::string_view kResumeSessionPrefix = "ostrel-";
// Bytes of a conversation identifier that name its tmux session.
constexpr std::size_t kResumeSessionIdBytes = 8;

// tmux expands the values of "-s" and "-c" as formats, and a format can run a shell command
// ("#(...)"). Doubling every "#" makes tmux read the text literally, so a session name or a
// directory from a phone or a transcript is only ever a name.
std::string tmuxLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '#') out += '#';
        out += c;
    }
    return out;
}

Command newSession(const std::string& tmuxPath, std::string_view name) {
    return Command{tmuxPath,
                   {kTmuxUtf8Flag, "new-session", "-A", "-s", tmuxLiteral(name)},
                   std::string(name),
                   settings().cmd};
}

}  // namespace

Command commandForTarget(const std::string& tmuxPath, const std::string& target) {
    const Settings& s = settings();
    std::string_view t = target;
    if (t.starts_with(kTmuxPrefix)) {
        Command cmd = newSession(tmuxPath, t.substr(kTmuxPrefix.size()));
        cmd.args.push_back(s.cmd);
        return cmd;
    }
    if (t.starts_with(kResumePrefix)) {
        t.remove_prefix(kResumePrefix.size());
        // The identifier ends at the first ":"; the directory may hold further colons.
        auto colon = t.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            const std::string_view id = t.substr(0, colon);
            const std::string_view cwd = t.substr(colon + 1);
            Command cmd =
                newSession(tmuxPath, std::string(kResumeSessionPrefix) +
                                         std::string(id.substr(0, kResumeSessionIdBytes)));
            if (!cwd.empty()) {
                cmd.args.push_back("-c");
                cmd.args.push_back(tmuxLiteral(cwd));
            }
            // The words of the command are not expanded by tmux and go to the program as they are.
            cmd.args.push_back(s.cmd);
            cmd.args.push_back("--resume");
            cmd.args.push_back(std::string(id));
            return cmd;
        }
    }
    Command cmd = newSession(tmuxPath, s.session);
    cmd.args.push_back(s.cmd);
    return cmd;
}

}  // namespace ostrel
