#include "menubar/login_item.h"

namespace ostrel {

QString loginItemStatusText(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered:
            return QStringLiteral("notRegistered");
        case LoginItemStatus::enabled:
            return QStringLiteral("enabled");
        case LoginItemStatus::requiresApproval:
            return QStringLiteral("requiresApproval");
        case LoginItemStatus::notFound:
            return QStringLiteral("notFound");
    }
    return QStringLiteral("notFound");
}

}  // namespace ostrel
