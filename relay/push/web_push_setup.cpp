#include "relay/push/web_push_setup.h"

#include "daemon/platform/base/log.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::relay {

namespace {

// The key and the sender, or why they cannot be had.
Result<WebPush> openWebPush(const std::string& stateDir, WebPushOptions options) {
    if (stateDir.empty()) return Error{"no state directory: set --state, or $HOME"};
    if (Status s = mkdirAll(stateDir, 0700); !s) return Error{"state directory: " + s.message()};
    auto key = VapidKey::loadOrCreate(joinPath(stateDir, kVapidKeyFile));
    if (!key) return key.error();
    WebPush push;
    push.key = std::make_unique<VapidKey>(std::move(*key));
    options.stateDir = stateDir;
    auto sender = WebPushSender::open(*push.key, std::move(options));
    if (!sender) return sender.error();
    push.sender = std::move(*sender);
    return push;
}

}  // namespace

WebPush startWebPush(const std::string& stateDir, const std::string& subject,
                     WebPushOptions options) {
    if (subject.empty()) return {};
    options.subject = subject;
    auto push = openWebPush(stateDir, std::move(options));
    if (!push) {
        logLine("web push off, phones are told that this relay sends no notifications: " +
                push.message());
        return {};
    }
    return std::move(*push);
}

}  // namespace ostrel::relay
