#include "menubar/ui/settings_view.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShowEvent>
#include <QUrl>

#include "menubar/ui/view_style.h"

namespace ostrel {

namespace {

constexpr int kWindowWidth = 460;
constexpr int kLogHeight = 110;

bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// What the daemon accepts as a relay: a ws:// or wss:// URL with a host.
bool isRelayAddress(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"ws" || scheme == u"wss") && !url.host().isEmpty();
}

}  // namespace

QString trimBlanks(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

SettingsView::SettingsView(DaemonController& daemon, QWidget* parent)
    : QWidget(parent), daemon_(daemon) {
    setWindowTitle(QStringLiteral("Ostrel Settings"));
    setObjectName(QStringLiteral("settings"));
    setFixedWidth(kWindowWidth);
    auto* page = new QVBoxLayout(this);

    // Name and relay, with the footer that says what a change does.
    auto* names = new QGroupBox;
    auto* form = new QFormLayout(names);
    name_ = new QLineEdit;
    form->addRow(QStringLiteral("Machine name"), name_);
    // The relay: this computer's own (phones on the same network reach it on the port), or a
    // relay server's address.
    ownRelay_ = new QRadioButton(QStringLiteral("This computer (phones on this network)"));
    relayServer_ = new QRadioButton(QStringLiteral("A relay server"));
    auto* choice = new QButtonGroup(this);
    choice->addButton(ownRelay_);
    choice->addButton(relayServer_);
    port_ = new QSpinBox;
    port_->setRange(1, 65535);
    auto* ownRow = new QHBoxLayout;
    ownRow->addSpacing(22);
    ownRow->addWidget(new QLabel(QStringLiteral("Port")));
    ownRow->addWidget(port_);
    ownRow->addStretch(1);
    relay_ = new QLineEdit;
    relay_->setFont(monospaceFont());
    relay_->setPlaceholderText(QStringLiteral("wss://relay.example.com"));
    relayError_ = new QLabel;
    relayError_->setTextFormat(Qt::PlainText);
    relayError_->setStyleSheet(QStringLiteral("color: #d70015;"));
    scaleFont(relayError_, 0.85);
    relayError_->hide();
    auto* relayBox = new QVBoxLayout;
    relayBox->addWidget(ownRelay_);
    relayBox->addLayout(ownRow);
    relayBox->addWidget(relayServer_);
    relayBox->addWidget(relay_);
    relayBox->addWidget(relayError_);
    form->addRow(QStringLiteral("Relay"), relayBox);
    page->addWidget(names);
    auto* footer = new QLabel(QStringLiteral(
        "Changes restart the daemon. Existing paired phones keep working; only the name they "
        "display changes."));
    footer->setWordWrap(true);
    scaleFont(footer, 0.85);
    setSecondary(footer);
    page->addWidget(footer);

    auto* login = new QGroupBox;
    auto* loginRow = new QVBoxLayout(login);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at Login"));
    loginRow->addWidget(launchAtLogin_);
    page->addWidget(login);

    // Whether a phone can be told, and the assistant's hooks set up from here as from the menu.
    auto* notifications = new QGroupBox(QStringLiteral("Notifications"));
    auto* notificationsBox = new QVBoxLayout(notifications);
    auto* notificationsRow = new QHBoxLayout;
    notifications_ = new QLabel;
    notifications_->setTextFormat(Qt::PlainText);
    notifications_->setWordWrap(true);
    setUpNotifications_ = new QPushButton(QStringLiteral("Set Up Notifications\u2026"));
    notificationsRow->addWidget(notifications_, 1);
    notificationsRow->addWidget(setUpNotifications_);
    notificationsBox->addLayout(notificationsRow);
    hookSetupReport_ = new QLabel;
    hookSetupReport_->setTextFormat(Qt::PlainText);
    hookSetupReport_->setWordWrap(true);
    hookSetupReport_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scaleFont(hookSetupReport_, 0.85);
    setSecondary(hookSetupReport_);
    hookSetupReport_->hide();
    notificationsBox->addWidget(hookSetupReport_);
    page->addWidget(notifications);

    // The newest log lines, selectable, in a small scrolling box.
    auto* activity = new QGroupBox(QStringLiteral("Recent Activity"));
    auto* activityBox = new QVBoxLayout(activity);
    auto* scroll = new QScrollArea;
    scroll->setFixedHeight(kLogHeight);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* rows = new QWidget;
    logRows_ = new QVBoxLayout(rows);
    logRows_->setSpacing(2);
    logRows_->setContentsMargins(4, 4, 4, 4);
    for (int i = 0; i < kRecentActivityLines; ++i) {
        auto* row = new QLabel;
        row->setTextFormat(Qt::PlainText);
        row->setFont(monospaceFont(10));
        row->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setSecondary(row);
        logRows_->addWidget(row);
        rows_.append(row);
    }
    logRows_->addStretch(1);
    scroll->setWidget(rows);
    activityBox->addWidget(scroll);
    page->addWidget(activity);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    apply_ = new QPushButton(QStringLiteral("Apply"));
    apply_->setDefault(true);
    buttons->addWidget(apply_);
    page->addLayout(buttons);

    connect(name_, &QLineEdit::textChanged, this, &SettingsView::updateApply);
    connect(relay_, &QLineEdit::textChanged, this, &SettingsView::updateApply);
    connect(relay_, &QLineEdit::textChanged, relayError_, &QLabel::hide);
    connect(port_, &QSpinBox::valueChanged, this, &SettingsView::updateApply);
    connect(ownRelay_, &QRadioButton::toggled, this, &SettingsView::updateRelayFields);
    connect(name_, &QLineEdit::returnPressed, this, &SettingsView::apply);
    connect(relay_, &QLineEdit::returnPressed, this, &SettingsView::apply);
    connect(apply_, &QPushButton::clicked, this, &SettingsView::apply);
    connect(launchAtLogin_, &QCheckBox::clicked, this,
            [this](bool on) { daemon_.setLaunchAtLogin(on); });
    connect(&daemon_, &DaemonController::machineNameChanged, this, &SettingsView::updateApply);
    connect(&daemon_, &DaemonController::relayURLChanged, this, &SettingsView::updateApply);
    connect(&daemon_, &DaemonController::localRelayPortChanged, this, &SettingsView::updateApply);
    connect(&daemon_, &DaemonController::launchAtLoginChanged, this, &SettingsView::updateToggle);
    connect(&daemon_, &DaemonController::recentLogChanged, this, &SettingsView::updateLog);
    connect(setUpNotifications_, &QPushButton::clicked, this,
            [this] { daemon_.setUpNotifications(); });
    connect(&daemon_, &DaemonController::notificationsChanged, this,
            &SettingsView::updateNotifications);
    updateToggle();
    updateNotifications();
    load();
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        load();
        daemon_.refreshNotifications();
    }
    updateLog();
}

void SettingsView::load() {
    name_->setText(daemon_.machineName());
    (daemon_.usesOwnRelay() ? ownRelay_ : relayServer_)->setChecked(true);
    port_->setValue(daemon_.localRelayPort());
    relay_->setText(daemon_.relayURL());
    relayError_->hide();
    updateRelayFields();
}

void SettingsView::apply() {
    const QString name = trimBlanks(name_->text());
    const bool server = relayServer_->isChecked();
    const QString relay = server ? trimBlanks(relay_->text()) : QString();
    if (name.isEmpty() || (server && relay.isEmpty())) return;
    if (server && !isRelayAddress(relay)) {
        relayError_->setText(QStringLiteral("Not a relay address: it starts with ws:// or wss://"));
        relayError_->show();
        return;
    }
    daemon_.setMachineName(name);
    daemon_.setRelayURL(relay);
    if (!server) daemon_.setLocalRelayPort(port_->value());
    daemon_.restart();
}

void SettingsView::updateRelayFields() {
    const bool server = relayServer_->isChecked();
    relay_->setEnabled(server);
    port_->setEnabled(!server);
    if (!server) relayError_->hide();
    updateApply();
}

void SettingsView::updateApply() {
    const bool server = relayServer_->isChecked();
    const bool relayChanged =
        server ? relay_->text() != daemon_.relayURL()
               : !daemon_.usesOwnRelay() || port_->value() != daemon_.localRelayPort();
    apply_->setEnabled(name_->text() != daemon_.machineName() || relayChanged);
}

void SettingsView::updateToggle() {
    launchAtLogin_->setChecked(daemon_.launchAtLogin());
}

void SettingsView::updateNotifications() {
    notifications_->setText(daemon_.notificationText());
    setUpNotifications_->setEnabled(!daemon_.hookSetupRunning());
    const auto& report = daemon_.lastHookSetup();
    hookSetupReport_->setVisible(report.has_value());
    if (report) hookSetupReport_->setText(report->message);
}

void SettingsView::updateLog() {
    // A hidden window need not follow a busy log line by line; showing it catches up.
    if (!isVisible()) return;
    const QStringList& log = daemon_.recentLog();
    const qsizetype first = std::max<qsizetype>(0, log.size() - kRecentActivityLines);
    for (int i = 0; i < kRecentActivityLines; ++i) {
        const qsizetype at = first + i;
        rows_[i]->setVisible(at < log.size());
        rows_[i]->setText(at < log.size() ? log[at] : QString());
    }
}

QStringList SettingsView::shownLog() const {
    QStringList shown;
    for (QLabel* row : rows_) {
        if (!row->isHidden()) shown.append(row->text());
    }
    return shown;
}

}  // namespace ostrel
