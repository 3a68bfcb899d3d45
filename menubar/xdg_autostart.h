// The login item on Linux desktops: an XDG autostart entry, ostrel.desktop in the autostart
// directory, that starts the application's own executable by its absolute path.
#pragma once

#include <QString>

#include "menubar/login_item.h"

namespace ostrel {

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else ~/.config/autostart.
QString defaultAutostartDirectory();

// The text of the autostart entry that starts `executablePath`.
QString autostartEntry(const QString& executablePath);

// `argument` as one argument of a desktop entry's Exec key: quoted when it holds a reserved
// character, with the escapes the desktop entry format asks for.
QString desktopExecArgument(const QString& argument);

class XdgAutostartLoginItem : public LoginItemService {
  public:
    XdgAutostartLoginItem(QString executablePath,
                          QString autostartDirectory = defaultAutostartDirectory());

    QString entryPath() const;

    // Enabled when the entry exists and does not say Hidden=true; not registered otherwise.
    LoginItemStatus status() const override;
    // Writes the entry through a temporary file and a rename, creating the directory if needed.
    std::optional<QString> registerItem() override;
    // Removes the entry; an entry already gone is success.
    std::optional<QString> unregisterItem() override;

  private:
    QString executablePath_;
    QString directory_;
};

}  // namespace ostrel
