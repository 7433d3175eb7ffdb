#include "app/desktop/PairingQRView.hpp"

#include <QVBoxLayout>

#include "app/desktop/Style.hpp"

namespace bexil::desktop {

constexpr int kQrSide = 140;

PairingQRView::PairingQRView(std::unique_ptr<PairingQRModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    stack_ = new QStackedWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(stack_);

    auto* waiting = new QWidget;
    auto* column = new QVBoxLayout(waiting);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->setAlignment(Qt::AlignHCenter);
    auto* title =
        Style::label("scan this code with Bexil\non your iPhone", 13, QFont::DemiBold, Palette::textPrimary());
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    qr_ = new QLabel;
    qr_->setFixedSize(kQrSide, kQrSide);
    qr_->setObjectName("qr");
    column->addWidget(qr_, 0, Qt::AlignHCenter);
    progress_ = new QProgressBar;
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(kQrSide, 6);
    column->addWidget(progress_, 0, Qt::AlignHCenter);
    cannotPair_ = Style::label("", 11, QFont::Normal, Palette::danger());
    cannotPair_->setObjectName("cannotPair");
    cannotPair_->setWordWrap(true);
    cannotPair_->setAlignment(Qt::AlignCenter);
    cannotPair_->setFixedWidth(kQrSide * 2);
    column->addWidget(cannotPair_, 0, Qt::AlignHCenter);
    code_ = Style::label("", 16, QFont::Bold, Palette::textPrimary());
    code_->setObjectName("connectionCode");
    auto codeFont = code_->font();
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    code_->setFont(codeFont);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(code_, 0, Qt::AlignHCenter);
    refresh_ =
        Style::button(QString::fromUtf8("\u21bb refresh code"), 11, QFont::Normal, Palette::white(), "transparent");
    refresh_->setObjectName("refreshCode");
    connect(refresh_, &QPushButton::clicked, this, [this] { model_->refresh(); });
    column->addWidget(refresh_, 0, Qt::AlignHCenter);
    stack_->addWidget(waiting);

    auto* success = new QWidget;
    auto* successColumn = new QVBoxLayout(success);
    successColumn->setContentsMargins(0, 20, 0, 20);
    successColumn->setSpacing(12);
    auto* mark = Style::label(QString::fromUtf8("\u2714"), 40, QFont::Normal, Palette::success());
    mark->setAlignment(Qt::AlignCenter);
    successColumn->addWidget(mark);
    auto* done = Style::label("paired successfully!", 14, QFont::Medium, Palette::textPrimary());
    done->setAlignment(Qt::AlignCenter);
    successColumn->addWidget(done);
    stack_->addWidget(success);

    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, [this] { model_->tick(); });
    successDelay_.setSingleShot(true);
    successDelay_.setInterval(std::chrono::milliseconds(PairingQRModel::kSuccessDelay));
    connect(&successDelay_, &QTimer::timeout, this, [this] { model_->successDelayElapsed(); });
    subscription_ = model_->changes().subscribe([this] { render(); });
    render();
}

QPixmap PairingQRView::shownQr() const { return qr_->pixmap(); }

void PairingQRView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ticker_.start();
    if (!appeared_) {
        appeared_ = true;
        model_->appear();
    }
}

void PairingQRView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ticker_.stop();
    // Leaving the screen within the delay cancels the owner's action.
    successDelay_.stop();
}

void PairingQRView::render() {
    auto& m = *model_;
    if (m.isPaired()) {
        stack_->setCurrentIndex(1);
        if (!wasPaired_) {
            wasPaired_ = true;
            successDelay_.start();
        }
        return;
    }
    stack_->setCurrentIndex(0);
    bool hasImage = !m.qrImage().isNull();
    if (hasImage) {
        // Every module stays a sharp square: no smoothing when scaling down.
        qr_->setPixmap(QPixmap::fromImage(m.qrImage())
                           .scaled(kQrSide * devicePixelRatio(), kQrSide * devicePixelRatio(), Qt::KeepAspectRatio,
                                   Qt::FastTransformation));
    }
    qr_->setVisible(hasImage);
    // Without a machine row there is nothing to pair: say why instead of waiting.
    const auto& reason = m.cannotPairReason();
    progress_->setVisible(!hasImage && !reason);
    cannotPair_->setVisible(!hasImage && reason.has_value());
    cannotPair_->setText(reason ? "this computer can't be paired yet:\n" + QString::fromStdString(*reason) : QString());
    auto code = m.displayedCode();
    code_->setVisible(code.has_value());
    code_->setText(code ? QString::fromStdString(*code) : QString());
    refresh_->setVisible(m.showsRefresh());
}

}  // namespace bexil::desktop
