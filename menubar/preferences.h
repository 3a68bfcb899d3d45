// The tray application's stored preferences: a QSettings store (organisation and application
// "ostrel") with the keys below, and the fallbacks used when a key is absent.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace ostrel {

namespace preference {
inline constexpr char kMachineName[] = "machineName";
// The relay server's address; absent or empty means this computer's own relay.
inline constexpr char kRelayURL[] = "relayURL";
// The port this computer's own relay listens on, on every interface.
inline constexpr char kLocalRelayPort[] = "localRelayPort";
// The "Contact for push services": a mailto: or https: address; absent or empty when unset.
inline constexpr char kPushContact[] = "pushContact";
// "Phones reach this computer at": an https:// address; absent or empty means this computer's
// network address (the page over plain http).
inline constexpr char kPhonesAddress[] = "phonesAddress";
inline constexpr char kLaunchAtLoginChoiceMade[] = "launchAtLoginChoiceMade";
inline constexpr char kLaunchAtLoginEnabled[] = "launchAtLoginEnabled";
inline constexpr char kLaunchAtLoginStatus[] = "launchAtLoginStatus";
}  // namespace preference

class Preferences {
  public:
    // The user's own store: QSettings("ostrel", "ostrel").
    Preferences();
    // A store in one file, for tests and tools.
    explicit Preferences(const QString& iniFile);

    // A stored text, or nothing when the key is absent (an empty text is a stored value).
    std::optional<QString> text(const char* key) const;
    void setText(const char* key, const QString& value);
    // A stored flag; absent reads as false.
    bool flag(const char* key) const;
    void setFlag(const char* key, bool value);

    // The stored "pushContact" and "phonesAddress", empty when absent.
    QString pushContact() const;
    void setPushContact(const QString& contact);
    QString phonesAddress() const;
    void setPhonesAddress(const QString& address);

  private:
    std::unique_ptr<QSettings> store_;
};

// The computer's user-visible name: the pretty host name where the system keeps one, else the
// host name; empty when the system reports neither.
QString computerName();
// PRETTY_HOSTNAME from the text of /etc/machine-info (shell-style assignments), or empty.
QString prettyHostName(const QString& machineInfo);
// The relay address used when none is stored; a build setting, empty (this computer's own relay)
// unless a build names a relay server.
QString defaultRelayURL();
// The port of this computer's own relay when none is stored.
inline constexpr int kDefaultLocalRelayPort = 9800;

}  // namespace ostrel
