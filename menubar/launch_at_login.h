// Launch at login: the login item registered or removed to match the user's choice, and its state
// kept in the preferences (whether the choice was ever made, whether it is on, the item's status
// as text) for whoever reads them.
#pragma once

#include <QString>
#include <optional>

#include "menubar/login_item.h"
#include "menubar/preferences.h"

namespace ostrel {

class LaunchAtLogin {
  public:
    // Both outlive this object.
    LaunchAtLogin(Preferences& preferences, LoginItemService& loginItem);

    bool enabled() const;
    // Whether the user has never chosen: the first run registers the item once, without asking.
    bool firstRun() const;
    // Registers or removes the login item to match `wanted` and notes that a choice was made; the
    // platform's description when that failed.
    std::optional<QString> apply(bool wanted);
    // Writes the login item's state to the preferences; returns whether it is enabled.
    bool sync();

  private:
    Preferences& preferences_;
    LoginItemService& loginItem_;
};

}  // namespace ostrel
