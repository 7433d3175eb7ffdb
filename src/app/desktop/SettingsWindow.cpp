/*
 * Builds the two settings tabs once and afterwards only updates them. User input goes to the
 * model, the model announces a change, and render() redraws the widgets from the model's state, so
 * the widgets hold no state of their own that matters. The delete confirmation follows the same
 * path: a flag in the model opens the dialog, and the dialog's buttons call back into the model.
 * Both tabs must be built before the first render(), which uses their widgets without null checks.
 */
#include "app/desktop/SettingsWindow.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/desktop/Style.hpp"
#include "app/desktop/Symbols.hpp"

namespace bexil::desktop {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

SettingsWindow::SettingsWindow(SettingsModel& model, QWidget* parent) : QTabWidget(parent), model_(model) {
    setWindowTitle("Settings");
    setFixedSize(420, 380);
    addTab(buildAccount(), "Account");
    addTab(buildConnection(), "Connection");
    // Subscribing comes after the tabs are built, so a change can't reach render() while its
    // widget pointers are still null. The direct call below draws the first state, as no change
    // may come for a while.
    subscription_ = model_.changes().subscribe([this] { render(); });
    render();
}

QWidget* SettingsWindow::buildAccount() {
    auto* tab = new QWidget;
    Style::paintBackground(*tab);
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    // Page 0 is the signed-in view and page 1 the signed-out one. The numbers come from the order
    // of the addWidget calls below, and render() relies on them.
    accountPages_ = new QStackedWidget;
    outer->addWidget(accountPages_);

    auto* signedIn = new QWidget;
    auto* column = new QVBoxLayout(signedIn);
    column->setAlignment(Qt::AlignHCenter);
    column->addStretch();
    initials_ = Style::label("", 20, QFont::DemiBold, Palette::white());
    initials_->setObjectName("initials");
    initials_->setFixedSize(52, 52);
    initials_->setAlignment(Qt::AlignCenter);
    // The radius is half of the 52-pixel side, which makes the square label a circle.
    initials_->setStyleSheet("color: white; background: " + Style::css(Palette::border()) + "; border-radius: 26px;");
    column->addWidget(initials_, 0, Qt::AlignHCenter);
    emailLine_ = Style::label("", 13, QFont::Medium, Palette::textPrimary());
    emailLine_->setObjectName("emailLine");
    column->addWidget(emailLine_, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto* signOut = Style::button(symbolGlyph("rectangle.portrait.and.arrow.right") + " Sign Out", 12, QFont::Normal,
                                  Palette::textSecondary(), Style::css(Palette::surface()), nullptr,
                                  "border: 1px solid " + Style::css(Palette::border()) + "; border-radius: 6px;");
    signOut->setObjectName("signOut");
    connect(signOut, &QPushButton::clicked, this, [this] { model_.signOut(); });
    column->addWidget(signOut);
    auto linkStyle = "color: " + Style::css(Palette::textTertiary()) + "; text-decoration: underline;";
    auto* legal = Style::label(Style::link("/terms", "Terms of Use", linkStyle) + QString::fromUtf8(" \u00b7 ") +
                                   Style::link("/privacy", "Privacy Policy", linkStyle),
                               11, QFont::Normal, Palette::textTertiary());
    legal->setObjectName("legalLinks");
    // Both values are fetched through lambdas rather than copied now, because the public fields
    // siteURL and openURL can only be set once the constructor has returned.
    Style::openLinksOnSite(
        *legal, [this] { return siteURL; }, [this] { return openURL; });
    column->addWidget(legal, 0, Qt::AlignHCenter);
    column->addStretch();
    deleteButton_ = Style::button("Delete Account", 11, QFont::Normal, Palette::danger(), "transparent");
    deleteButton_->setObjectName("deleteAccount");
    connect(deleteButton_, &QPushButton::clicked, this, [this] { model_.askToDelete(); });
    column->addWidget(deleteButton_, 0, Qt::AlignHCenter);
    deleteError_ = Style::label("", 10, QFont::Normal, Palette::danger());
    deleteError_->setObjectName("deleteError");
    deleteError_->setFixedWidth(360);
    deleteError_->setAlignment(Qt::AlignHCenter);
    column->addWidget(deleteError_, 0, Qt::AlignHCenter);
    accountPages_->addWidget(Style::scrolling(signedIn));

    auto* signedOut = new QWidget;
    auto* page = new QVBoxLayout(signedOut);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addStretch();
    auto* title = Style::label("sign in", 16, QFont::Bold, Palette::textPrimary());
    title->setObjectName("signInTitle");
    page->addWidget(title, 0, Qt::AlignHCenter);
    page->addSpacing(6);
    page->addWidget(Style::label("sign in to connect your devices", 11, QFont::Normal, Palette::textSecondary()), 0,
                    Qt::AlignHCenter);
    page->addSpacing(16);
    // The form edits the model's inherited fields in place. Its first callback leads through the
    // model's change notice back to render(), which is how a typed character updates the submit
    // button and the mismatch message.
    signIn_ = std::make_unique<SignInForm>(
        model_, model_.account(), SignInForm::Look{12, 6, 8, 300}, this, [this] { model_.changed(); },
        [this] { model_.submit(); });
    signIn_->providers->setMinimumWidth(300);
    page->addWidget(signIn_->providers, 0, Qt::AlignHCenter);
    // This container groups the e-mail fields so that SignInForm::render() can swap them as a
    // whole with the provider list.
    emailForm_ = new QWidget;
    emailForm_->setObjectName("emailForm");
    emailForm_->setFixedWidth(300);
    auto* form = new QVBoxLayout(emailForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(8);
    // Enter bypasses the submit button and so its disabled state. The model's submit() makes the
    // same checks itself and ignores an invalid form or a sign-in under way.
    connect(signIn_->password, &QLineEdit::returnPressed, this, [this] { model_.submit(); });
    form->addWidget(signIn_->email);
    form->addWidget(signIn_->password);
    form->addWidget(signIn_->confirm);
    form->addWidget(signIn_->eye, 0, Qt::AlignRight);
    formMessage_ = Style::label("", 11, QFont::Normal, Palette::danger());
    formMessage_->setObjectName("formMessage");
    formMessage_->setFixedWidth(300);
    form->addWidget(formMessage_);
    form->addWidget(signIn_->submit);
    form->addWidget(signIn_->modeLink);
    form->addSpacing(2);
    form->addWidget(signIn_->back);
    page->addWidget(emailForm_, 0, Qt::AlignHCenter);
    page->addStretch();
    accountPages_->addWidget(Style::scrolling(signedOut));
    return tab;
}

QWidget* SettingsWindow::buildConnection() {
    auto* tab = new QWidget;
    Style::paintBackground(*tab);
    auto* column = new QVBoxLayout(tab);
    auto* card = new QFrame;
    card->setObjectName("connectionCard");
    card->setStyleSheet("#connectionCard { background: " + Style::css(Palette::surface()) + "; border: 1px solid " +
                        Style::css(Palette::border()) + "; border-radius: 8px; }");
    auto* rows = new QVBoxLayout(card);
    auto row = [&](const QString& name, QLabel* value) {
        auto* line = new QHBoxLayout;
        line->addWidget(Style::label(name, 12, QFont::Normal, Palette::textSecondary()));
        line->addStretch();
        line->addWidget(value);
        rows->addLayout(line);
    };
    // The port is fixed when the model is constructed, so this label is filled once and, unlike
    // `status_`, needs no member for render() to reach.
    auto* port = Style::label(qs(model_.portText()), 12, QFont::Medium, Palette::textPrimary());
    port->setObjectName("port");
    row("WebSocket Port", port);
    status_ = Style::label("", 12, QFont::Medium, Palette::success());
    status_->setObjectName("daemonStatus");
    row("Status", status_);
    column->addWidget(card);
    column->addStretch();
    return tab;
}

// Runs on every change of the model, the account or the daemon, so it must be cheap to repeat and
// must not announce a change itself, or it would call itself without end.
void SettingsWindow::render() {
    bool signedIn = model_.account().isAuthenticated();
    accountPages_->setCurrentIndex(signedIn ? 0 : 1);
    initials_->setText(qs(model_.userInitials()));
    emailLine_->setText(qs(model_.emailLine()));
    // While a deletion runs, the disabled button shows an ellipsis and can't start a second one. A
    // failed deletion clears isDeleting, which brings the button back with the error below it.
    deleteButton_->setText(model_.isDeleting ? QString::fromUtf8("\u2026") : "Delete Account");
    deleteButton_->setEnabled(!model_.isDeleting);
    deleteError_->setVisible(model_.deleteError.has_value());
    // As tall as their lines: a long message makes the page scroll, never
    // the form squeeze over it.
    Style::setLines(*deleteError_, model_.deleteError ? qs(*model_.deleteError) : QString());

    signIn_->render(model_.account().isLoading(), *emailForm_);
    auto error = model_.account().errorMessage();
    // A password mismatch takes precedence over the account's last error, since it concerns what
    // is being typed now. With neither, the empty message hides the label.
    QString message = model_.showsMismatch() ? "passwords don't match" : error ? qs(*error) : QString();
    Style::setLines(*formMessage_, message);
    formMessage_->setVisible(!message.isEmpty());
    signIn_->submit->setText(model_.isSignUp ? "create account" : "sign in");

    // The colour depends on the exact word statusText() returns, so changing that word there means
    // changing it here.
    bool running = model_.statusText() == "running";
    status_->setText(qs(model_.statusText()));
    status_->setStyleSheet("color: " + Style::css(running ? Palette::success() : Palette::danger()) + ";");

    // render() can run many times while the flag is set; the pointer check keeps it to one dialog.
    if (model_.showDeleteConfirmation && !deleteDialog_) {
        deleteDialog_ = new QDialog(this);
        deleteDialog_->setWindowTitle("Delete Account");
        deleteDialog_->setAttribute(Qt::WA_DeleteOnClose);
        auto* column = new QVBoxLayout(deleteDialog_);
        column->addWidget(new QLabel("This will permanently delete your account and all data. This cannot be undone."));
        auto* confirm = new QLineEdit;
        confirm->setObjectName("deleteConfirmText");
        confirm->setPlaceholderText("Type DELETE to confirm");
        // cancelDelete() empties this text, so a dialog opened after a cancel starts blank.
        confirm->setText(qs(model_.deleteConfirmText));
        // No change is announced here: nothing drawn depends on the text, and confirmDelete()
        // reads it from the model when the button is pressed.
        connect(confirm, &QLineEdit::textEdited, this,
                [this](const QString& t) { model_.deleteConfirmText = t.toStdString(); });
        column->addWidget(confirm);
        auto* buttons = new QHBoxLayout;
        auto* remove = new QPushButton("Delete");
        remove->setObjectName("confirmDelete");
        auto* cancel = new QPushButton("Cancel");
        cancel->setObjectName("cancelDelete");
        buttons->addWidget(remove);
        buttons->addWidget(cancel);
        column->addLayout(buttons);
        // The lambdas hold a guarded pointer, which turns null if the dialog is destroyed while
        // the model call is still running.
        QPointer<QDialog> dialog = deleteDialog_;
        // Each button acts before the dialog closes; a close without one
        // (Esc, the title bar's close) is a cancel.
        connect(remove, &QPushButton::clicked, this, [this, dialog] {
            model_.confirmDelete();
            if (dialog) dialog->close();
        });
        connect(cancel, &QPushButton::clicked, this, [this, dialog] {
            model_.cancelDelete();
            if (dialog) dialog->close();
        });
        connect(deleteDialog_, &QDialog::finished, this, [this] {
            // Closing only schedules the dialog's deletion, so the guarded pointer would stay set
            // for a moment. Clearing it now lets a new request open a fresh dialog at once.
            deleteDialog_ = nullptr;
            // After either button the flag is already false and nothing more happens. It is still
            // true only when the dialog was closed by other means.
            if (model_.showDeleteConfirmation) model_.cancelDelete();
        });
        // open() returns at once, unlike exec(), so render() finishes while the dialog is still on
        // screen.
        deleteDialog_->open();
    }
}

}  // namespace bexil::desktop
