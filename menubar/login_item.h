// The application's own login item: whether it opens when the user logs in. The controller talks
// to the system's login-item service through this interface, so each platform brings its own.
#pragma once

#include <QString>
#include <optional>

namespace ostrel {

// The system's status of the login item; the controller only tells enabled from the rest.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// The status as text, the way it is stored for reference ("launchAtLoginStatus").
QString loginItemStatusText(LoginItemStatus status);

class LoginItemService {
  public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Each returns nothing on success, or the reason it failed, ready to show to the user.
    virtual std::optional<QString> registerItem() = 0;
    virtual std::optional<QString> unregisterItem() = 0;
};

}  // namespace ostrel
