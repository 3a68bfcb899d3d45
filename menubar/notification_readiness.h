// Whether a phone can be told when the assistant finishes or needs the user: the pieces a
// notification needs, in the order it meets them (the hook that reaches the daemon, the contact
// that the push services require of this computer's relay, a page over https, a phone that
// turned notifications on), and the menu's line that names the first one missing with what to do.
#pragma once

#include <QString>

#include "menubar/assistant_hooks.h"

namespace ostrel {

enum class Readiness {
    ready,
    hooksMissing,     // not installed (or the settings file holds none)
    hooksOtherPort,   // they post to another port than the daemon's
    hooksOtherToken,  // they carry a token the daemon does not accept
    hooksUnreadable,  // the settings file is not valid JSON
    hookMissed,       // the daemon says no hook reached it: the hook command found no curl
    noPushContact,    // this computer's relay has no contact for push services
    plainHttp,        // the phone's page is plain http, where browsers allow no notifications
    noPhone,          // no phone has a Web Push subscription with the daemon
};

struct ReadinessInputs {
    HookCheck hooks;
    // The daemon logged that no hook has reached it since it started while hooks went missing.
    bool hookMissed = false;
    // This computer runs its own relay; otherwise `relayURL` is the relay server.
    bool ownRelay = true;
    QString relayURL;
    QString pushContact;
    QString phonesAddress;
    bool webPushDevice = false;
};

Readiness readiness(const ReadinessInputs& inputs);
// The menu's line: "Notifications ready", or "Notifications: " the missing piece " — " what to do.
QString readinessText(Readiness what, const ReadinessInputs& inputs);

// Whether the devices file (one device token a line) holds a Web Push subscription: a token that
// starts with "webpush:".
bool hasWebPushDevice(const QString& devicesPath);

}  // namespace ostrel
