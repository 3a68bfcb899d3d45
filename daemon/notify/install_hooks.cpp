#include "daemon/notify/install_hooks.h"

#include "daemon/platform/base/json.h"

namespace ostrel {

namespace {

constexpr const char* kEvents[] = {"Notification", "Stop"};

bool isOurHook(const nlohmann::json& hook) {
    if (!hook.is_object()) return false;
    auto cmd = hook.find("command");
    return cmd != hook.end() && cmd->is_string() &&
           cmd->get_ref<const std::string&>().find(kHookMarker) != std::string::npos;
}

// An entry written by an earlier installation: its first hook is ours.
bool isEarlierInstallation(const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    auto hooks = entry.find("hooks");
    return hooks != entry.end() && hooks->is_array() && !hooks->empty() &&
           isOurHook(hooks->front());
}

nlohmann::json hookEntry(const std::string& command) {
    return nlohmann::json{
        {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}};
}

}  // namespace

std::string queryEscape(std::string_view token) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : token) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string hookCommand(std::string_view token, unsigned port, std::string_view missesPath) {
    // `command -v` is the shell's own: it tells "no curl" apart from a curl that ran and failed
    // (a daemon that is not running is no miss to report). The trace's own failure stays quiet.
    return "if command -v curl >/dev/null 2>&1; then "
           "curl -s -m 2 -X POST -H 'Content-Type: application/json' --data-binary @- "
           "'http://127.0.0.1:" +
           std::to_string(port) + "/hook?token=" + queryEscape(token) +
           "' >/dev/null 2>&1; else { umask 077; echo 'curl not found' >>" +
           shellQuote(missesPath) + "; } 2>/dev/null; fi; true";
}

Result<unsigned> listenPort(std::string_view listen) {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Error{"missing port in address"};
    std::string_view digits = listen.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return Error{"invalid port"};
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error{"invalid port"};
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return Error{"invalid port"};
    return port;
}

nlohmann::json withOstrelHooks(nlohmann::json doc, const std::string& command) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    nlohmann::json hooks = nlohmann::json::object();
    if (auto it = doc.find("hooks"); it != doc.end() && it->is_object()) hooks = *it;
    for (const char* event : kEvents) {
        nlohmann::json kept = nlohmann::json::array();
        if (auto it = hooks.find(event); it != hooks.end() && it->is_array()) {
            for (const auto& entry : *it) {
                if (!isEarlierInstallation(entry)) {
                    kept.push_back(entry);
                    continue;
                }
                // Hooks that another program added to an entry of ours stay where they were.
                nlohmann::json rest = nlohmann::json::array();
                for (const auto& hook : entry["hooks"]) {
                    if (!isOurHook(hook)) rest.push_back(hook);
                }
                if (!rest.empty()) {
                    nlohmann::json mixed = entry;
                    mixed["hooks"] = std::move(rest);
                    kept.push_back(std::move(mixed));
                }
            }
        }
        kept.push_back(hookEntry(command));
        hooks[event] = std::move(kept);
    }
    doc["hooks"] = std::move(hooks);
    return doc;
}

Result<nlohmann::json> parseSettingsDocument(std::string_view content) {
    auto parsed = jsonParseSorted(content);
    if (!parsed) return Error{parsed.message()};
    if (parsed->is_object()) return std::move(*parsed);
    if (parsed->is_null()) return nlohmann::json::object();
    return Error{"the top-level value is " + std::string(parsed->type_name()) + ", not an object"};
}

}  // namespace ostrel
