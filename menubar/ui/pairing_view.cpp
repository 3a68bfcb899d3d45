#include "menubar/ui/pairing_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QProgressBar>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "menubar/ui/qr_image.h"
#include "menubar/ui/view_style.h"

namespace ostrel {

namespace {

constexpr int kQrSide = 260;
constexpr int kCardPadding = 6;
constexpr int kWindowWidth = 340;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Whether a host is this computer's loopback interface, which no phone reaches.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    if (host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive)) return true;
    QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

QString countdownText(std::optional<qint64> expiresAtMs, qint64 nowMs) {
    if (!expiresAtMs) return {};
    const qint64 remaining = (*expiresAtMs - nowMs) / 1000;  // truncated toward zero
    if (remaining <= 0) return QStringLiteral("Expired \u2014 tap New Code");
    return QStringLiteral("Expires in %1:%2")
        .arg(remaining / 60)
        .arg(remaining % 60, 2, 10, QLatin1Char('0'));
}

PairingView::PairingView(DaemonController& daemon, QWidget* parent)
    : QWidget(parent), daemon_(daemon), nowMs_(nowMs()) {
    setWindowTitle(QStringLiteral("Pair a Phone"));
    setObjectName(QStringLiteral("pairing"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(14);
    stack->setContentsMargins(22, 22, 22, 22);

    auto* title = new QLabel(QStringLiteral("Pair a Phone"));
    scaleFont(title, 1.35, QFont::DemiBold);
    stack->addWidget(title, 0, Qt::AlignHCenter);

    // QR state: the code on a white rounded card, the countdown, Copy Link and New Code.
    qrCard_ = new QWidget;
    qrCard_->setObjectName(QStringLiteral("qrCard"));
    qrCard_->setAttribute(Qt::WA_StyledBackground, true);
    qrCard_->setStyleSheet(QStringLiteral("#qrCard { background: white; border-radius: 8px; }"));
    auto* card = new QVBoxLayout(qrCard_);
    card->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    qr_ = new QLabel;
    qr_->setFixedSize(kQrSide, kQrSide);
    card->addWidget(qr_);
    stack->addWidget(qrCard_, 0, Qt::AlignHCenter);
    countdown_ = new QLabel;
    scaleFont(countdown_, 0.95);
    setSecondary(countdown_);
    stack->addWidget(countdown_, 0, Qt::AlignHCenter);
    qrButtons_ = new QWidget;
    auto* row = new QHBoxLayout(qrButtons_);
    row->setContentsMargins(0, 0, 0, 0);
    copy_ = new QPushButton(QStringLiteral("Copy Link"));
    newCode_ = new QPushButton(QStringLiteral("New Code"));
    row->addWidget(copy_);
    row->addWidget(newCode_);
    stack->addWidget(qrButtons_, 0, Qt::AlignHCenter);
    warning_ = new QLabel;
    warning_->setWordWrap(true);
    warning_->setAlignment(Qt::AlignHCenter);
    warning_->setTextFormat(Qt::PlainText);
    warning_->setStyleSheet(QStringLiteral("color: #b25000;"));
    scaleFont(warning_, 0.9);
    stack->addWidget(warning_);

    // Error state: the message in red, and Try Again.
    errorText_ = new QLabel;
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignHCenter);
    errorText_->setStyleSheet(QStringLiteral("color: #d70015;"));
    errorText_->setTextFormat(Qt::PlainText);
    stack->addWidget(errorText_);
    tryAgain_ = new QPushButton(QStringLiteral("Try Again"));
    stack->addWidget(tryAgain_, 0, Qt::AlignHCenter);

    // Waiting state: a busy indicator in a box the size of the code.
    waiting_ = new QWidget;
    waiting_->setFixedSize(kQrSide, kQrSide);
    auto* box = new QVBoxLayout(waiting_);
    auto* busy = new QProgressBar;
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(kQrSide / 2);
    box->addWidget(busy, 0, Qt::AlignCenter);
    stack->addWidget(waiting_, 0, Qt::AlignHCenter);

    auto* instruction = new QLabel(QStringLiteral("Scan with your phone's camera"));
    instruction->setTextFormat(Qt::PlainText);
    instruction->setAlignment(Qt::AlignHCenter);
    instruction->setWordWrap(true);
    scaleFont(instruction, 0.85);
    setSecondary(instruction);
    stack->addWidget(instruction);

    connect(copy_, &QPushButton::clicked, this, &PairingView::copyLink);
    connect(newCode_, &QPushButton::clicked, this, &PairingView::refresh);
    connect(tryAgain_, &QPushButton::clicked, this, &PairingView::refresh);
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] {
        nowMs_ = nowMs();
        countdown_->setText(countdown());
    });
    updateView();
}

void PairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // restored by the window system, not opened
    // Each opening starts afresh and asks for a new code.
    link_.reset();
    error_.reset();
    expiresAtMs_.reset();
    nowMs_ = nowMs();
    tick_.start();
    refresh();
}

void PairingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    tick_.stop();
    ++request_;  // an answer still on its way belongs to the closed window
}

void PairingView::refresh() {
    error_.reset();
    link_.reset();
    image_ = QImage();
    updateView();
    const quint64 request = ++request_;
    // The command runs as a child on the event loop, so the window keeps painting; only the
    // latest request's answer is shown.
    PairLinkRequest* pending = daemon_.requestPairLink();
    connect(pending, &PairLinkRequest::finished, this,
            [this, request](const PairLinkResult& result) {
                // The code holds the page address, which a phone's camera opens.
                std::optional<QString> address;
                if (result.link) address = result.url.isEmpty() ? *result.link : result.url;
                finish(request, address, result.errorDescription);
            });
}

QString PairingView::warning() const {
    if (!link_) return {};
    const QString host = QUrl(*link_).host();
    if (!isLoopbackHost(host)) return {};
    return QStringLiteral(
               "A phone cannot reach %1: it is this computer's own loopback address. "
               "Connect to a network, or choose a relay server in Settings.")
        .arg(host);
}

void PairingView::finish(quint64 request, std::optional<QString> link, QString error) {
    if (request != request_) return;
    if (link) {
        link_ = std::move(link);
        expiresAtMs_ = nowMs() + kPairCodeLifetimeMs;
        nowMs_ = nowMs();
        image_ = qrImage(*link_);
    } else {
        error_ = std::move(error);
    }
    updateView();
    emit refreshed();
}

PairingView::State PairingView::state() const {
    if (link_ && !image_.isNull()) return State::qr;
    if (error_) return State::error;
    return State::waiting;
}

QString PairingView::countdown() const {
    return countdownText(expiresAtMs_, nowMs_);
}

void PairingView::copyLink() {
    if (!link_) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*link_);
}

void PairingView::updateView() {
    const State shown = state();
    qrCard_->setVisible(shown == State::qr);
    countdown_->setVisible(shown == State::qr);
    qrButtons_->setVisible(shown == State::qr);
    const QString warning = shown == State::qr ? this->warning() : QString();
    warning_->setText(warning);
    warning_->setVisible(!warning.isEmpty());
    errorText_->setVisible(shown == State::error);
    tryAgain_->setVisible(shown == State::error);
    waiting_->setVisible(shown == State::waiting);
    if (shown == State::qr) {
        // Stretched to 260 x 260 without smoothing: every module stays a sharp square.
        qr_->setPixmap(QPixmap::fromImage(
            image_.scaled(kQrSide, kQrSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        countdown_->setText(countdown());
    }
    if (shown == State::error) errorText_->setText(*error_);
    // The window takes the size of its content and cannot be resized.
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(kWindowWidth)
                                                     : layout()->sizeHint().height();
    setFixedSize(kWindowWidth, height);
}

}  // namespace ostrel
