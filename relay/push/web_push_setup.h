// Web Push as the relay's flags ask for it. Without a VAPID subject there is none, and the state
// directory and the VAPID key are left untouched. With one, the key is read from the state
// directory (or made there at the first start); a relay that cannot have its key (a corrupt or
// unreadable key file, a state directory that cannot be written, a full disk) runs without Web
// Push and says so in one log line, instead of stopping: its phones keep reaching their
// computers, and a phone that asks is offered no key, so it tells its user that this relay sends
// no notifications.
#pragma once

#include <memory>
#include <string>

#include "relay/push/vapid.h"
#include "relay/push/web_push_sender.h"

namespace ostrel::relay {

struct WebPush {
    std::unique_ptr<VapidKey> key;          // null without Web Push
    std::unique_ptr<WebPushSender> sender;  // null without Web Push; signs with *key
};

// `subject` empty: no Web Push. Otherwise the key in `stateDir` and a sender with `options`
// (whose subject and state directory this fills in), or none with a line saying why.
WebPush startWebPush(const std::string& stateDir, const std::string& subject,
                     WebPushOptions options);

}  // namespace ostrel::relay
