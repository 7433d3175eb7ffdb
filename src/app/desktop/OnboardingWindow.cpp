#include "app/desktop/OnboardingWindow.hpp"

#include <algorithm>
#include <vector>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>

#include "app/desktop/Style.hpp"
#include "app/desktop/Symbols.hpp"

namespace bexil::desktop {
namespace {

using Step = OnboardingModel::OnboardingStep;
using Sub = OnboardingModel::PermissionSubStep;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The agent list's width and the most height it takes before it scrolls.
constexpr int kAgentListWidth = 404;
// The width of a permission card's texts.
constexpr int kCardTextWidth = 420;
constexpr int kAgentListMaxHeight = 208;
// What a row gives its padding and the gap before its mark.
constexpr int kAgentRowChrome = 2 * 12 + 10;

QWidget* centred(QWidget* inner, int maxWidth) {
    inner->setMaximumWidth(maxWidth);
    return inner;
}

// The permissions' progress: a 3-point track with the granted share filled
// from the leading edge.
class ProgressTrack final : public QWidget {
public:
    ProgressTrack() {
        setObjectName("permissionBar");
        setFixedHeight(3);
    }
    void show(double fraction, const Rgba& fill) {
        fraction_ = fraction;
        fill_ = fill;
        update();
    }
    // The filled width, for tests.
    int filledWidth() const { return static_cast<int>(width() * fraction_); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Style::color(Palette::border()));
        painter.drawRoundedRect(rect(), 2, 2);
        painter.setBrush(Style::color(fill_));
        painter.drawRoundedRect(QRect(0, 0, filledWidth(), height()), 2, 2);
    }

private:
    double fraction_ = 0;
    Rgba fill_ = Palette::white();
};

}  // namespace

OnboardingWindow::OnboardingWindow(OnboardingModel& model, PairingQRModel::Now now, QWidget* parent)
    : QWidget(parent), model_(model), now_(std::move(now)) {
    setWindowTitle("Bexil Setup");
    setFixedSize(500, 580);
    Style::paintBackground(*this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    auto* indicator = new QWidget;
    pills_ = new QHBoxLayout(indicator);
    pills_->setContentsMargins(40, 24, 40, 20);
    pills_->setSpacing(0);
    column->addWidget(indicator);
    steps_ = new QStackedWidget;
    steps_->addWidget(Style::scrolling(buildLogin()));
    steps_->addWidget(Style::scrolling(buildPermissions()));
    steps_->addWidget(buildAgents());
    steps_->addWidget(buildReady());
    column->addWidget(steps_, 1);

    permissionPoll_.setInterval(std::chrono::milliseconds(OnboardingModel::kPermissionPoll));
    connect(&permissionPoll_, &QTimer::timeout, this, [this] {
        if (!model_.permissionPollTick()) permissionPoll_.stop();
    });
    subscription_ = model_.changes().subscribe([this] { render(); });
}

void OnboardingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appear();
    render();
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    permissionPoll_.stop();
    auto outcome = model_.close();
    if (onClosed) onClosed(outcome);
    event->accept();
}

QWidget* OnboardingWindow::buildHeader() {
    auto* header = new QWidget;
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(28, 16, 28, 16);
    row->setSpacing(10);
    auto* logo = Style::label("b", 14, QFont::Bold, Palette::background());
    logo->setFixedSize(24, 24);
    Style::fitToHeight(*logo);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet("color: " + Style::css(Palette::background()) + "; background: white; border-radius: 5px;");
    row->addWidget(logo);
    row->addWidget(Style::label("bexil", 16, QFont::Bold, Palette::textPrimary()));
    row->addStretch();
    auto* badge = Style::label("setup", 11, QFont::Normal, Palette::textTertiary());
    badge->setStyleSheet("color: " + Style::css(Palette::textTertiary()) + "; background: " +
                         Style::css(Palette::border()) + "; border-radius: 10px; padding: 4px 10px;");
    row->addWidget(badge);
    column->addLayout(row);
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet("background: " + Style::css(Palette::border()) + ";");
    column->addWidget(rule);
    return header;
}

QWidget* OnboardingWindow::buildLogin() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch();
    auto* title = Style::label("welcome to bexil", 18, QFont::Bold, Palette::textPrimary());
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addSpacing(6);
    auto* subtitle = Style::label("sign in to connect your devices", 12, QFont::Normal, Palette::textSecondary());
    subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(subtitle);
    column->addSpacing(20);

    signIn_ = std::make_unique<SignInForm>(
        model_, model_.account(), SignInForm::Look{13, 10, 10, 320}, this, [this] { model_.changed(); },
        [this] { model_.submit(); });
    signIn_->providers->setMinimumWidth(320);
    column->addWidget(signIn_->providers, 0, Qt::AlignHCenter);

    emailForm_ = centred(new QWidget, 320);
    emailForm_->setMinimumWidth(320);
    auto* form = new QVBoxLayout(emailForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(8);
    connect(signIn_->password, &QLineEdit::returnPressed, this, [this] { model_.submit(); });
    form->addWidget(signIn_->email);
    form->addWidget(signIn_->password);
    form->addWidget(signIn_->confirm);
    form->addWidget(signIn_->eye, 0, Qt::AlignRight);
    mismatch_ = Style::label(symbolGlyph("exclamationmark.triangle.fill") + " passwords don't match", 11, QFont::Normal,
                             Palette::danger());
    error_ = Style::label("", 11, QFont::Normal, Palette::danger());
    error_->setObjectName("signInError");
    error_->setFixedWidth(320);
    form->addWidget(mismatch_);
    form->addWidget(error_);
    form->addSpacing(10);
    form->addWidget(signIn_->submit);
    form->addWidget(signIn_->modeLink);
    form->addSpacing(4);
    form->addWidget(signIn_->back);
    column->addWidget(emailForm_, 0, Qt::AlignHCenter);
    column->addStretch();
    auto linkStyle = "color: " + Style::css(Palette::textSecondary()) + "; text-decoration: none;";
    auto* agreement = Style::label("by signing in, you agree to our " + Style::link("/terms", "Terms", linkStyle) +
                                       " and " + Style::link("/privacy", "Privacy Policy", linkStyle),
                                   10, QFont::Normal, Palette::textTertiary());
    agreement->setObjectName("agreement");
    agreement->setAlignment(Qt::AlignCenter);
    Style::openLinksOnSite(
        *agreement, [this] { return siteURL; }, [this] { return openURL; });
    column->addWidget(agreement);
    column->addSpacing(12);
    return page;
}

QWidget* OnboardingWindow::buildPermissions() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch();
    permIcon_ = Style::label("", 26, QFont::Normal, Palette::white());
    permIcon_->setFixedSize(64, 64);
    permIcon_->setAlignment(Qt::AlignCenter);
    column->addWidget(permIcon_, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    permTitle_ = Style::label("", 18, QFont::Bold, Palette::textPrimary());
    permTitle_->setObjectName("permissionTitle");
    column->addWidget(permTitle_, 0, Qt::AlignHCenter);
    permCounter_ = Style::label("", 10, QFont::Medium, Palette::textTertiary());
    permCounter_->setObjectName("permissionCounter");
    column->addSpacing(4);
    column->addWidget(permCounter_, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    permWhy_ = Style::label("", 12, QFont::Normal, Palette::textSecondary());
    permWhy_->setObjectName("permissionWhy");
    permWhy_->setWordWrap(true);
    permWhy_->setAlignment(Qt::AlignCenter);
    // The card's texts take the page's width: fewer lines leave the card
    // whole in a taller font.
    permWhy_->setFixedWidth(kCardTextWidth);
    column->addWidget(permWhy_, 0, Qt::AlignHCenter);
    permWithout_ = Style::label("", 10, QFont::Normal, Palette::textTertiary());
    permWithout_->setObjectName("permissionWithout");
    permWithout_->setWordWrap(true);
    permWithout_->setAlignment(Qt::AlignCenter);
    permWithout_->setFixedWidth(kCardTextWidth);
    column->addSpacing(8);
    column->addWidget(permWithout_, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* progress = new QWidget;
    progress->setFixedWidth(380);
    auto* progressColumn = new QVBoxLayout(progress);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(6);
    permProgress_ = Style::label("", 10, QFont::Medium, Palette::textSecondary());
    permProgress_->setObjectName("permissionProgress");
    progressColumn->addWidget(permProgress_, 0, Qt::AlignLeft);
    permBar_ = new ProgressTrack;
    progressColumn->addWidget(permBar_);
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    permAction_ = Style::button("", 13, QFont::Medium, Palette::background(), Style::css(Palette::white()));
    permAction_->setObjectName("permissionAction");
    connect(permAction_, &QPushButton::clicked, this, [this] {
        if (model_.permissionInfo(model_.permissionSubStep).isGranted)
            model_.advanceToNextPermission();
        else
            model_.grantCurrentPermission();
    });
    actions->addWidget(permAction_);
    permSkip_ = Style::button("continue without it " + symbolGlyph("arrow.right"), 13, QFont::Medium,
                              Palette::background(), Style::css(Palette::white()));
    permSkip_->setObjectName("continueWithout");
    connect(permSkip_, &QPushButton::clicked, this, [this] { model_.continueWithout(); });
    actions->addWidget(permSkip_);
    column->addLayout(actions);
    column->setAlignment(actions, Qt::AlignHCenter);
    column->addSpacing(16);
    permDots_ = Style::label("", 8, QFont::Normal, Palette::white());
    column->addWidget(permDots_, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QWidget* OnboardingWindow::buildAgents() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setAlignment(Qt::AlignHCenter);
    column->addStretch();
    auto* tile = Style::label(symbolGlyph("terminal"), 22, QFont::Normal, Palette::white());
    tile->setFixedSize(56, 56);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet("color: white; background: rgba(255, 255, 255, 25); border-radius: 16px;");
    column->addWidget(tile, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(Style::label("ai agents", 18, QFont::Bold, Palette::textPrimary()), 0, Qt::AlignHCenter);
    column->addWidget(
        Style::label("coding agents detected on this computer", 12, QFont::Normal, Palette::textSecondary()), 0,
        Qt::AlignHCenter);
    column->addSpacing(16);
    auto* list = new QWidget;
    agentList_ = new QVBoxLayout(list);
    agentList_->setContentsMargins(0, 0, 0, 0);
    agentList_->setSpacing(4);
    agentScroll_ = Style::scrolling(list);
    agentScroll_->setObjectName("agentList");
    agentScroll_->setFixedWidth(kAgentListWidth);
    column->addWidget(agentScroll_, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* rescan =
        Style::button(symbolGlyph("arrow.clockwise") + " re-scan", 12, QFont::Medium, Palette::textSecondary(),
                      "transparent", nullptr, "border: 1px solid " + Style::css(Palette::border()) + ";");
    rescan->setObjectName("rescan");
    connect(rescan, &QPushButton::clicked, this, [this] { model_.startAgentScan(); });
    buttons->addWidget(rescan);
    agentContinue_ = Style::button("", 13, QFont::Medium, Palette::background(), Style::css(Palette::white()));
    agentContinue_->setObjectName("agentsContinue");
    connect(agentContinue_, &QPushButton::clicked, this, [this] { model_.continueFromAgents(); });
    buttons->addWidget(agentContinue_);
    column->addLayout(buttons);
    column->addStretch();
    return page;
}

QWidget* OnboardingWindow::buildReady() {
    auto* page = new QWidget;
    readyColumn_ = new QVBoxLayout(page);
    readyColumn_->setContentsMargins(0, 0, 0, 0);
    readyColumn_->setAlignment(Qt::AlignHCenter);
    readyColumn_->setSpacing(0);
    auto* logo = Style::label("b", 24, QFont::Bold, Palette::background());
    logo->setFixedSize(48, 48);
    Style::fitToHeight(*logo);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet("color: " + Style::css(Palette::background()) + "; background: white; border-radius: 10px;");
    readyColumn_->addSpacing(4);
    readyColumn_->addWidget(logo, 0, Qt::AlignHCenter);
    readyColumn_->addSpacing(12);
    readyColumn_->addWidget(Style::label("bexil is ready!", 20, QFont::Bold, Palette::textPrimary()), 0,
                            Qt::AlignHCenter);
    readyColumn_->addSpacing(4);
    readyColumn_->addWidget(
        Style::label("everything is set up and running", 12, QFont::Normal, Palette::textSecondary()), 0,
        Qt::AlignHCenter);
    readyColumn_->addSpacing(20);
    auto* minimize = Style::button(symbolGlyph("menubar.arrow.up.rectangle") + " minimize to tray", 13, QFont::Medium,
                                   Palette::background(), Style::css(Palette::white()));
    minimize->setObjectName("minimize");
    minimize->setMaximumWidth(260);
    connect(minimize, &QPushButton::clicked, this, [this] { close(); });
    readyColumn_->addWidget(minimize, 0, Qt::AlignHCenter);
    readyColumn_->addSpacing(8);
    return Style::scrolling(page);
}

void OnboardingWindow::enterStep(Step step) {
    if (shownStep_ == step) return;
    shownStep_ = step;
    if (step == Step::permissions) {
        if (model_.startPermissionPoll()) permissionPoll_.start();
    } else {
        permissionPoll_.stop();
    }
    if (step == Step::agents) model_.startAgentScan();
    if (step == Step::ready && !pairing_) {
        model_.readyLogoVisible = true;
        auto model = std::make_unique<PairingQRModel>(model_.daemon().machineId(), model_.daemon().makePairingBackend(),
                                                      now_, [this] { close(); });
        // The machine registers while the daemon starts; a waiting code view pairs it then.
        model->followDaemon(model_.daemon());
        pairing_ = new PairingQRView(std::move(model));
        // Between the subtitle and the button's space: a gap, then the code.
        readyColumn_->insertSpacing(readyColumn_->count() - 3, 12);
        readyColumn_->insertWidget(readyColumn_->count() - 3, pairing_, 0, Qt::AlignHCenter);
    }
}

void OnboardingWindow::render() {
    auto step = model_.step();
    steps_->setCurrentIndex(static_cast<int>(step));
    renderPills();
    if (step == Step::login) renderLogin();
    if (step == Step::permissions) renderPermissions();
    if (step == Step::agents) renderAgents();
    enterStep(step);
}

void OnboardingWindow::renderPills() {
    Style::clearLayout(pills_);
    const char* labels[] = {"login", "permissions", "agents", "ready"};
    for (int i = 0; i < 4; ++i) {
        auto state = model_.pillState(static_cast<Step>(i));
        QString marker = state == OnboardingModel::PillState::done ? symbolGlyph("checkmark") : QString::number(i + 1);
        const auto& colour = state == OnboardingModel::PillState::current ? Palette::white()
                             : state == OnboardingModel::PillState::done  ? Palette::accent()
                                                                          : Palette::textTertiary();
        auto* pill =
            Style::label(marker + " " + labels[i], 10,
                         state == OnboardingModel::PillState::current ? QFont::DemiBold : QFont::Normal, colour);
        pill->setObjectName(QString("pill-") + labels[i]);
        QString fill = state == OnboardingModel::PillState::current ? Style::css(Palette::white(), 0.1)
                       : state == OnboardingModel::PillState::done  ? Style::css(Palette::accent(), 0.08)
                                                                    : "transparent";
        QString outline = state == OnboardingModel::PillState::current ? Style::css(Palette::white(), 0.3)
                          : state == OnboardingModel::PillState::done  ? Style::css(Palette::accent(), 0.2)
                                                                       : Style::css(Palette::border());
        pill->setStyleSheet("color: " + Style::css(colour) + "; background: " + fill + "; border: 1px solid " +
                            outline + "; border-radius: 11px; padding: 5px 10px;");
        pills_->addWidget(pill);
        if (i < 3) {
            auto* connector = new QFrame;
            connector->setFixedHeight(1);
            connector->setMaximumWidth(24);
            connector->setStyleSheet(
                "background: " +
                (model_.connectorLit(i) ? Style::css(Palette::accent(), 0.4) : Style::css(Palette::border())) + ";");
            pills_->addWidget(connector, 1);
        }
    }
}

void OnboardingWindow::renderLogin() {
    signIn_->render(model_.account().isLoading(), *emailForm_);
    mismatch_->setVisible(model_.showsMismatch());
    auto error = model_.account().errorMessage();
    error_->setVisible(error.has_value());
    // As tall as its lines: a long error makes the page scroll, never the
    // form squeeze over it.
    Style::setLines(*error_, error ? qs(*error) : QString());
    QString text = model_.isSignUp ? "create account" : "sign in";
    auto* submit = signIn_->submit;
    submit->setText(model_.account().isLoading() ? QString::fromUtf8("\u2026 ") + text : text);
    submit->setStyleSheet("QPushButton { color: " + Style::css(Palette::background()) + "; background: " +
                          Style::css(model_.isFormInvalid() ? Palette::textTertiary() : Palette::white()) +
                          "; border: none; border-radius: 8px; padding: 11px; }");
}

void OnboardingWindow::renderPermissions() {
    auto info = model_.permissionInfo(model_.permissionSubStep);
    const auto& c = info.isGranted ? Palette::accent() : Palette::white();
    permIcon_->setText(info.isGranted ? symbolGlyph("checkmark") : symbolGlyph(info.icon));
    permIcon_->setStyleSheet("color: " + Style::css(c) + "; background: " + Style::css(c, 0.1) +
                             "; border-radius: 16px;");
    permTitle_->setText(qs(info.title));
    permCounter_->setText(QString("step %1 of 4").arg(static_cast<int>(model_.permissionSubStep) + 1));
    Style::setLines(*permWhy_, qs(info.why));
    auto granted = model_.grantedPermissionCount();
    bool all = model_.allPermissionsGranted();
    permProgress_->setText(QString("%1 of 4 granted").arg(granted));
    permProgress_->setStyleSheet("color: " + Style::css(all ? Palette::accent() : Palette::textSecondary()) +
                                 "; background: transparent;");
    static_cast<ProgressTrack*>(permBar_)->show(granted * 0.25, all ? Palette::accent() : Palette::white());
    // A missing optional capability cannot be granted from here: the card
    // says what is limited without it, checks again, and lets the user go on.
    bool optionalMissing = !info.isGranted && info.withoutIt;
    permWithout_->setVisible(optionalMissing);
    Style::setLines(*permWithout_, optionalMissing ? qs(*info.withoutIt) : QString());
    permSkip_->setVisible(optionalMissing);
    if (info.isGranted)
        permAction_->setText((all ? "continue " : "next ") + symbolGlyph("arrow.right"));
    else
        permAction_->setText(optionalMissing ? "check again" : "grant permission");
    permAction_->setIcon(
        info.isGranted || optionalMissing ? QIcon() : symbolIcon("lock.open", Style::color(Palette::background())));
    if (optionalMissing)
        permAction_->setStyleSheet(Style::buttonSheet(Palette::textSecondary(), "transparent",
                                                      "border: 1px solid " + Style::css(Palette::border()) + ";"));
    else
        permAction_->setStyleSheet(Style::buttonSheet(Palette::background(), Style::css(Palette::white())));
    QString dots;
    for (int i = 0; i < 4; ++i) dots += i == static_cast<int>(model_.permissionSubStep) ? "\u25cf " : "\u25cb ";
    permDots_->setText(dots.trimmed());
    if (model_.showSRRestartAlert && !restartAlert_) {
        restartAlert_ = new QMessageBox(QMessageBox::Warning, "Screen Recording Enabled",
                                        "The display became readable after Bexil started. Restart Bexil so the "
                                        "screen stream starts on it; without a restart the stream may be blank.",
                                        QMessageBox::NoButton, this);
        auto* restart = restartAlert_->addButton("Restart Bexil", QMessageBox::DestructiveRole);
        restartAlert_->addButton("Later", QMessageBox::RejectRole);
        restartAlert_->setAttribute(Qt::WA_DeleteOnClose);
        connect(restartAlert_, &QMessageBox::finished, this, [this, restart] {
            bool relaunch = restartAlert_ && restartAlert_->clickedButton() == restart;
            model_.showSRRestartAlert = false;
            if (relaunch) model_.relaunchForPermissions();
        });
        restartAlert_->open();
    }
}

void OnboardingWindow::renderAgents() {
    Style::clearLayout(agentList_);
    std::vector<QLabel*> details;
    if (model_.isScanning) {
        auto* spinner = new QProgressBar;
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedHeight(6);
        agentList_->addWidget(spinner);
    } else if (model_.agentScanResults.empty()) {
        auto* notice =
            Style::label(symbolGlyph("exclamationmark.triangle") +
                             " no ai agents found\ninstall an agent like claude code, gemini cli, or codex to "
                             "use ai features",
                         10, QFont::Normal, Palette::textPrimary());
        notice->setObjectName("noAgents");
        notice->setWordWrap(true);
        notice->setStyleSheet("color: " + Style::css(Palette::textPrimary()) + "; background: " +
                              Style::css(Palette::danger(), 0.08) + "; border-radius: 6px; padding: 10px 12px;");
        agentList_->addWidget(notice);
    } else {
        for (const auto& result : model_.agentScanResults) {
            auto* row = new QFrame;
            row->setObjectName("agentRow");
            row->setStyleSheet("#agentRow { background: " + Style::css(Palette::surface()) + "; border-radius: 6px; }");
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 10, 12, 10);
            line->setSpacing(10);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(Style::label(QString::fromUtf8(std::string(displayName(result.type)).c_str()), 11,
                                          QFont::Medium, Palette::textPrimary()));
            if (auto detail = OnboardingModel::agentDetail(result); !detail.empty()) {
                auto* shown = Style::label("", 9, QFont::Normal, Palette::textTertiary());
                shown->setObjectName("agentDetail");
                shown->setText(qs(detail));
                details.push_back(shown);
                texts->addWidget(shown);
            }
            line->addLayout(texts, 1);
            line->addWidget(Style::label(symbolGlyph("checkmark.circle.fill"), 14, QFont::Normal, Palette::accent()));
            agentList_->addWidget(row);
        }
    }
    // As tall as its rows, up to its bound; beyond that it scrolls. The
    // rows are shown first: a layout counts a widget not yet shown as empty.
    agentScroll_->widget()->ensurePolished();
    int height = 0;
    for (int i = 0; i < agentList_->count(); ++i) {
        auto* widget = agentList_->itemAt(i)->widget();
        if (!widget) continue;
        widget->show();
        height += (i > 0 ? agentList_->spacing() : 0) +
                  (widget->hasHeightForWidth() ? widget->heightForWidth(kAgentListWidth) : widget->sizeHint().height());
    }
    agentScroll_->setFixedHeight(std::min(height, kAgentListMaxHeight));
    // Each detail is shortened in the middle to the room beside its row's
    // mark, which the scroll bar narrows once the rows outgrow the list.
    int room = kAgentListWidth - kAgentRowChrome -
               QFontMetrics(Style::mono(14, QFont::Normal)).horizontalAdvance(symbolGlyph("checkmark.circle.fill"));
    if (height > kAgentListMaxHeight) room -= agentScroll_->verticalScrollBar()->sizeHint().width();
    for (auto* shown : details)
        shown->setText(QFontMetrics(shown->font()).elidedText(shown->text(), Qt::ElideMiddle, room));
    agentContinue_->setText((model_.agentScanResults.empty() ? "skip " : "continue ") + symbolGlyph("arrow.right"));
}

}  // namespace bexil::desktop
