#include "menubar/ui/menu_window.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "menubar/ui/status_look.h"

namespace ostrel {

MenuWindow::MenuWindow(DaemonController& daemon, QMenu* menu, QWidget* parent)
    : QWidget(parent),
      daemon_(daemon),
      name_(new QLabel),
      status_(new QLabel),
      notifications_(new QLabel) {
    setWindowTitle(QStringLiteral("Ostrel"));
    setObjectName(QStringLiteral("menuWindow"));
    setWindowIcon(applicationIcon());
    auto* box = new QVBoxLayout(this);
    auto* open = new QPushButton(QStringLiteral("Menu"));
    open->setMenu(menu);
    box->addWidget(name_);
    box->addWidget(status_);
    box->addWidget(notifications_);
    box->addWidget(open);
    for (auto signal :
         {&DaemonController::statusChanged, &DaemonController::stopReasonChanged,
          &DaemonController::relayProblemChanged, &DaemonController::machineNameChanged,
          &DaemonController::notificationsChanged}) {
        connect(&daemon_, signal, this, &MenuWindow::updateLines);
    }
    updateLines();
}

void MenuWindow::updateLines() {
    name_->setText(daemon_.machineName());
    status_->setText(statusText(daemon_.status(), daemon_.statusDetail()));
    notifications_->setText(daemon_.notificationText());
}

}  // namespace ostrel
