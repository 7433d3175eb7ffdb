#include "app/desktop/MenuBarPanel.hpp"

#include <algorithm>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "app/desktop/Style.hpp"
#include "app/desktop/Symbols.hpp"

namespace bexil::desktop {
namespace {

// The release notes' column beside the update mark and the close mark.
constexpr int kNotesWidth = 150;

QFrame* divider() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet("background: " + Style::css(Palette::border()) + ";");
    return line;
}

}  // namespace

MenuBarPanel::MenuBarPanel(MenuBarModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setWindowTitle("Bexil");
    setFixedWidth(260);
    Style::paintBackground(*this);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    toastTimer_.setSingleShot(true);
    toastTimer_.setInterval(std::chrono::milliseconds(MenuBarModel::kToastDuration));
    connect(&toastTimer_, &QTimer::timeout, this, [this] { model_.toastElapsed(); });
    modelSubscription_ = model_.changes().subscribe([this] {
        rebuild();
        redrawTrayIcon();
    });
    updateSubscription_ = model_.updates().changes().subscribe([this] {
        rebuild();
        redrawTrayIcon();
    });
    rebuild();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appear();
    rebuild();
}

QIcon MenuBarPanel::trayIcon() const {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (model_.updates().hasUpdate()) {
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(2, 2, 28, 28);
        painter.setPen(QPen(Style::color(Palette::background()), 3));
        painter.drawLine(16, 8, 16, 22);
        painter.drawLine(10, 16, 16, 22);
        painter.drawLine(22, 16, 16, 22);
    } else {
        painter.setOpacity(model_.isOnline() ? 1.0 : 0.5);
        painter.setBrush(Style::color(Palette::surface()));
        painter.setPen(QPen(Qt::white, 2));
        painter.drawRoundedRect(3, 3, 26, 26, 6, 6);
        painter.setFont(Style::mono(14, QFont::Bold));
        painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "b");
    }
    return QIcon(pixmap);
}

void MenuBarPanel::drawTrayIconOn(QSystemTrayIcon& tray) {
    tray_ = &tray;
    trayMark_ = -1;
    redrawTrayIcon();
}

void MenuBarPanel::redrawTrayIcon() {
    if (!tray_) return;
    int mark = model_.updates().hasUpdate() ? 2 : model_.isOnline() ? 1 : 0;
    if (mark == trayMark_) return;
    trayMark_ = mark;
    tray_->setIcon(trayIcon());
}

QPushButton* MenuBarPanel::rowButton(const QString& title) const {
    for (auto* button : findChildren<QPushButton*>())
        if (button->property("rowTitle").toString() == title) return button;
    return nullptr;
}

std::string MenuBarPanel::drawnState() const {
    std::string state =
        model_.versionText() + '\n' + model_.statusText() + '\n' + model_.lanNotice().value_or("") + '\n';
    if (model_.showsUpdateCard()) {
        const auto& updates = model_.updates();
        const auto& update = updates.updateState();
        state += model_.updateTitle() + '\n' + updates.availableUpdate()->releaseNotes.value_or("") + '\n' +
                 std::to_string(static_cast<int>(update.kind)) + ' ' + std::to_string(update.progress) + ' ' +
                 update.message + '\n';
    }
    for (const auto& r : model_.rows())
        state += std::to_string(static_cast<int>(r.action)) + ' ' + r.icon + ' ' + r.title + ' ' +
                 (r.enabled ? '1' : '0') + (r.dividerBefore ? '1' : '0') + '\n';
    if (model_.showUpToDateToast()) state += "toast\n";
    return state;
}

void MenuBarPanel::rebuild() {
    auto state = drawnState();
    if (state == drawn_) return;
    drawn_ = std::move(state);
    Style::clearLayout(layout_);
    layout_->addWidget(header());
    if (auto notice = model_.lanNotice()) {
        auto* box = new QWidget;
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(16, 0, 16, 8);
        auto* label = Style::label("", 10, QFont::Normal, Palette::danger());
        label->setObjectName("lanNotice");
        label->setFixedWidth(260 - 2 * 16);
        Style::setLines(*label, QString::fromStdString(*notice), 3);
        line->addWidget(label);
        layout_->addWidget(box);
    }
    if (model_.showsUpdateCard()) layout_->addWidget(updateCard());
    layout_->addWidget(divider());
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(2);
    for (const auto& r : model_.rows()) {
        if (r.dividerBefore) {
            column->addSpacing(4);
            column->addWidget(divider());
            column->addSpacing(4);
        }
        column->addWidget(row(r));
    }
    layout_->addWidget(rows);
    layout_->addWidget(divider());
    auto* quitRow = new QWidget;
    auto* quitColumn = new QVBoxLayout(quitRow);
    quitColumn->setContentsMargins(0, 6, 0, 6);
    auto* quit = menuRow("power", "Quit Bexil", Palette::danger(), true);
    connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
    quitColumn->addWidget(quit);
    layout_->addWidget(quitRow);
    if (model_.showUpToDateToast()) {
        auto* toast = Style::label(symbolGlyph("checkmark.circle.fill") + " You're up to date", 11, QFont::Medium,
                                   Palette::textPrimary());
        toast->setObjectName("upToDate");
        toast->setAlignment(Qt::AlignCenter);
        toast->setStyleSheet("color: " + Style::css(Palette::textPrimary()) +
                             "; background: " + Style::css(Palette::border()) + "; border: 1px solid " +
                             Style::css(Palette::success(), 0.3) +
                             "; border-radius: 8px; padding: 8px 14px; margin: 0px 12px 12px 12px;");
        layout_->addWidget(toast);
        if (!toastTimer_.isActive()) toastTimer_.start();
    }
    adjustSize();
}

QWidget* MenuBarPanel::header() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 14, 16, 12);
    row->addWidget(Style::label("bexil", 14, QFont::Bold, Palette::textPrimary()));
    row->addWidget(
        Style::label(QString::fromStdString(model_.versionText()), 10, QFont::Normal, Palette::textTertiary()));
    row->addStretch();
    const auto& colour = model_.isOnline() ? Palette::success() : Palette::danger();
    auto* status = Style::label(QString::fromUtf8("\u25cf ") + QString::fromStdString(model_.statusText()), 10,
                                QFont::Medium, colour);
    status->setObjectName("status");
    row->addWidget(status);
    return header;
}

QWidget* MenuBarPanel::updateCard() {
    auto& updates = model_.updates();
    auto* card = new QFrame;
    card->setObjectName("updateCard");
    card->setStyleSheet(
        "#updateCard { background: " + Style::css(Palette::surface()) +
        "; border: 1px solid rgba(255, 255, 255, 51); border-radius: 8px; margin: 0px 12px 8px 12px; }");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(22, 10, 22, 18);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addWidget(Style::label(symbolGlyph("arrow.down.circle.fill"), 14, QFont::Normal, Palette::white()));
    auto* texts = new QVBoxLayout;
    auto* title =
        Style::label(QString::fromStdString(model_.updateTitle()), 11, QFont::DemiBold, Palette::textPrimary());
    title->setObjectName("updateTitle");
    texts->addWidget(title);
    if (auto& notes = updates.availableUpdate()->releaseNotes) {
        auto* label = Style::label("", 10, QFont::Normal, Palette::textSecondary());
        label->setObjectName("releaseNotes");
        label->setFixedWidth(kNotesWidth);
        Style::setLines(*label, QString::fromStdString(*notes), 2);
        texts->addWidget(label);
    }
    top->addLayout(texts);
    top->addStretch();
    const auto& state = updates.updateState();
    if (state.kind == UpdateState::Kind::idle) {
        auto* close = Style::button(symbolGlyph("xmark"), 8, QFont::Medium, Palette::textTertiary(), "transparent",
                                    nullptr, "padding: 2px;");
        close->setObjectName("dismissUpdate");
        connect(close, &QPushButton::clicked, this, [&updates] { updates.dismissUpdate(); });
        top->addWidget(close);
    }
    column->addLayout(top);
    auto primary = [&](const QString& title) {
        auto* button = Style::button(title, 11, QFont::Medium, Palette::background(), Style::css(Palette::white()),
                                     nullptr, "border-radius: 5px; padding: 5px;");
        button->setObjectName("installUpdate");
        connect(button, &QPushButton::clicked, this, [&updates] { updates.downloadAndInstall(); });
        column->addWidget(button);
    };
    switch (state.kind) {
    case UpdateState::Kind::idle: primary("Update"); break;
    case UpdateState::Kind::downloading: {
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(state.progress * 1000));
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        column->addWidget(bar);
        column->addWidget(Style::label(QString::fromStdString(MenuBarModel::downloadText(state.progress)), 10,
                                       QFont::Normal, Palette::textSecondary()));
        break;
    }
    case UpdateState::Kind::installing:
        column->addWidget(
            Style::label(QString::fromUtf8("Installing\u2026"), 10, QFont::Normal, Palette::textSecondary()));
        break;
    case UpdateState::Kind::failed: {
        auto* message = Style::label("", 10, QFont::Normal, Palette::danger());
        message->setObjectName("updateError");
        message->setFixedWidth(260 - 2 * 22);
        Style::setLines(*message, QString::fromStdString(state.message), 2);
        column->addWidget(message);
        primary("Retry");
        break;
    }
    }
    return card;
}

QWidget* MenuBarPanel::row(const MenuBarModel::Row& r) {
    const auto& iconColour = r.action == MenuBarModel::Action::signIn    ? Palette::white()
                             : r.action == MenuBarModel::Action::signOut ? Palette::textTertiary()
                                                                         : Palette::textSecondary();
    auto* button = menuRow(r.icon, QString::fromStdString(r.title), iconColour, r.enabled);
    auto action = r.action;
    connect(button, &QPushButton::clicked, this, [this, action] { model_.activate(action); });
    return button;
}

QPushButton* MenuBarPanel::menuRow(const std::string& iconName, const QString& title, const Rgba& iconColour,
                                   bool enabled) {
    auto* button = new QPushButton;
    button->setProperty("rowTitle", title);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setEnabled(enabled);
    // The pressed fill is inset by 8 on each side; the label by 16.
    button->setStyleSheet(
        "QPushButton { border: none; margin: 0px 8px; border-radius: 5px; background: transparent; }"
        " QPushButton:pressed { background: " +
        Style::css(Palette::border()) + "; }");
    auto* line = new QHBoxLayout(button);
    // The row is as tall as its label needs: 7 points above and below the text.
    line->setSizeConstraint(QLayout::SetMinimumSize);
    line->setContentsMargins(16, 7, 16, 7);
    line->setSpacing(10);
    auto* icon = Style::label(symbolGlyph(iconName), 11, QFont::Normal, iconColour);
    // A 16-point column, wider where the font draws the symbol wider.
    icon->setFixedWidth(std::max(16, QFontMetrics(icon->font()).horizontalAdvance(icon->text())));
    line->addWidget(icon);
    line->addWidget(Style::label(title, 12, QFont::Normal, Palette::textPrimary()));
    line->addStretch();
    return button;
}

}  // namespace bexil::desktop
