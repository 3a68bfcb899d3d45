#include "menubar/ui/settings_view.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShowEvent>

#include "menubar/ui/view_style.h"

namespace ostrel {

namespace {

constexpr int kWindowWidth = 460;
constexpr int kLogHeight = 110;

bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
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
    relay_ = new QLineEdit;
    relay_->setFont(monospaceFont());
    form->addRow(QStringLiteral("Machine name"), name_);
    form->addRow(QStringLiteral("Relay URL"), relay_);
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
    connect(name_, &QLineEdit::returnPressed, this, &SettingsView::apply);
    connect(relay_, &QLineEdit::returnPressed, this, &SettingsView::apply);
    connect(apply_, &QPushButton::clicked, this, &SettingsView::apply);
    connect(launchAtLogin_, &QCheckBox::clicked, this,
            [this](bool on) { daemon_.setLaunchAtLogin(on); });
    connect(&daemon_, &DaemonController::machineNameChanged, this, &SettingsView::updateApply);
    connect(&daemon_, &DaemonController::relayURLChanged, this, &SettingsView::updateApply);
    connect(&daemon_, &DaemonController::launchAtLoginChanged, this, &SettingsView::updateToggle);
    connect(&daemon_, &DaemonController::recentLogChanged, this, &SettingsView::updateLog);
    updateToggle();
    updateApply();
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) load();
    updateLog();
}

void SettingsView::load() {
    name_->setText(daemon_.machineName());
    relay_->setText(daemon_.relayURL());
    updateApply();
}

void SettingsView::apply() {
    const QString name = trimBlanks(name_->text());
    const QString relay = trimBlanks(relay_->text());
    if (name.isEmpty() || relay.isEmpty()) return;
    daemon_.setMachineName(name);
    daemon_.setRelayURL(relay);
    daemon_.restart();
}

void SettingsView::updateApply() {
    apply_->setEnabled(name_->text() != daemon_.machineName() ||
                       relay_->text() != daemon_.relayURL());
}

void SettingsView::updateToggle() {
    launchAtLogin_->setChecked(daemon_.launchAtLogin());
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
