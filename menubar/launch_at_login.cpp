#include "menubar/launch_at_login.h"

namespace ostrel {

LaunchAtLogin::LaunchAtLogin(Preferences& preferences, LoginItemService& loginItem)
    : preferences_(preferences), loginItem_(loginItem) {}

bool LaunchAtLogin::enabled() const {
    return loginItem_.status() == LoginItemStatus::enabled;
}

bool LaunchAtLogin::firstRun() const {
    return !preferences_.flag(preference::kLaunchAtLoginChoiceMade);
}

std::optional<QString> LaunchAtLogin::apply(bool wanted) {
    preferences_.setFlag(preference::kLaunchAtLoginChoiceMade, true);
    const bool on = enabled();
    if (wanted && !on) return loginItem_.registerItem();
    if (!wanted && on) return loginItem_.unregisterItem();
    return std::nullopt;
}

bool LaunchAtLogin::sync() {
    const LoginItemStatus status = loginItem_.status();
    const bool on = status == LoginItemStatus::enabled;
    preferences_.setFlag(preference::kLaunchAtLoginEnabled, on);
    preferences_.setText(preference::kLaunchAtLoginStatus, loginItemStatusText(status));
    return on;
}

}  // namespace ostrel
