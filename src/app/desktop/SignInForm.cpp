/*
 * Creates and drives the sign-in widgets, but leaves placing most of them to the window that uses
 * them. Each edit or click writes straight into the shared SignInFields and then calls `changed`;
 * the window is expected to answer by calling render(), which brings the widgets in line with the
 * fields. Apple and GitHub sign-ins go directly to the account, while the e-mail form is sent
 * through the window's own callback. The fields and the account are held by reference, so they
 * must outlive the widgets' connections.
 */
#include "app/desktop/SignInForm.hpp"

#include <QVBoxLayout>

#include "app/desktop/Style.hpp"
#include "app/desktop/Symbols.hpp"

namespace bexil::desktop {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The form's links are text, not buttons: a little room around the words.
const QString kLinkPadding = "padding: 2px 4px;";

// `secret` only sets the echo mode at the start; for the two password fields render() sets it
// again from showPassword.
QLineEdit* field(const QString& placeholder, bool secret, const QString& name, SignInForm::Look look) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setFont(Style::mono(look.fontSize));
    if (secret) edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("QLineEdit { color: " + Style::css(Palette::textPrimary()) +
                        "; background: " + Style::css(Palette::fieldBackground()) + "; border: 1px solid " +
                        Style::css(Palette::border()) +
                        "; border-radius: 8px; padding: " + QString::number(look.padding) + "px; }");
    return edit;
}

// Each edit goes to the model's field, then the window hears of it.
void bindField(QLineEdit* edit, std::string& value, QObject* context, const std::function<void()>& changed) {
    // textEdited fires for the user's typing but not for setText(), so render() can fill the edit
    // without setting off another change. `value` is a reference to the model's string, while
    // `changed` is copied because the caller's parameter is gone by the time the user types.
    QObject::connect(edit, &QLineEdit::textEdited, context, [&value, changed](const QString& t) {
        value = t.toStdString();
        changed();
    });
}

// The three providers, "Sign in with Email" last.
QWidget* providerList(SignInFields& fields, AccountControl& account, SignInForm::Look look, QObject* context,
                      const std::function<void()>& changed) {
    auto* list = new QWidget;
    list->setObjectName("providers");
    list->setMaximumWidth(look.width);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(look.providerSpacing);
    // Connections are bound to `context`, so they end when that object is destroyed. The button is
    // returned for callers that want to add to it, as the Apple one does with its icon.
    auto provider = [&](const QString& text, const QString& name, std::function<void()> action) {
        auto* button = Style::button(text, 14, QFont::Medium, Palette::white(), Style::css(Palette::surface()), nullptr,
                                     "border: 1px solid rgba(255, 255, 255, 38); min-height: 20px;");
        button->setObjectName(name);
        QObject::connect(button, &QPushButton::clicked, context, std::move(action));
        column->addWidget(button);
        return button;
    };
    auto* apple = provider("Sign in with Apple", "signInWithApple", [&account] { account.signInWithApple(); });
    apple->setIcon(symbolIcon("apple.logo", Style::color(Palette::white())));
    apple->setIconSize(QSize(16, 16));
    provider("Sign in with GitHub", "signInWithGitHub", [&account] { account.signInWithGitHub(); });
    // Choosing e-mail signs nobody in yet; it sets the flag that makes render() show the form in
    // place of this list.
    provider(symbolGlyph("envelope") + " Sign in with Email", "signInWithEmail", [&fields, changed] {
        fields.showEmailForm = true;
        changed();
    });
    return list;
}

}  // namespace

// The click handlers below capture `this`, so the form must stay at one address for as long as its
// buttons can be clicked.
SignInForm::SignInForm(SignInFields& fields, AccountControl& account, Look look, QObject* context,
                       std::function<void()> changed, std::function<void()> send)
    : providers(providerList(fields, account, look, context, changed)),
      email(field("email", false, "email", look)),
      password(field("password", true, "password", look)),
      confirm(field("confirm password", true, "confirmPassword", look)),
      eye(Style::button("", 10, QFont::Normal, Palette::textTertiary(), "transparent", nullptr, kLinkPadding)),
      submit(Style::button("sign in", 13, QFont::Medium, Palette::background(), Style::css(Palette::white()))),
      modeLink(Style::button("", 11, QFont::Normal, Palette::textTertiary(), "transparent", nullptr, kLinkPadding)),
      back(Style::button(symbolGlyph("chevron.left") + " back", 11, QFont::Normal, Palette::textTertiary(),
                         "transparent", nullptr, kLinkPadding)),
      fields_(fields) {
    bindField(email, fields_.email, context, changed);
    bindField(password, fields_.password, context, changed);
    bindField(confirm, fields_.confirmPassword, context, changed);
    eye->setObjectName("showPassword");
    QObject::connect(eye, &QPushButton::clicked, context, [this, changed] {
        fields_.showPassword = !fields_.showPassword;
        changed();
    });
    submit->setObjectName("submit");
    QObject::connect(submit, &QPushButton::clicked, context, std::move(send));
    modeLink->setObjectName("modeLink");
    QObject::connect(modeLink, &QPushButton::clicked, context, [this, changed] {
        fields_.isSignUp = !fields_.isSignUp;
        changed();
    });
    back->setObjectName("back");
    // Going back only hides the form. The typed e-mail and passwords stay in the fields and are
    // there again when the form is reopened.
    QObject::connect(back, &QPushButton::clicked, context, [this, changed] {
        fields_.showEmailForm = false;
        changed();
    });
}

// Draws everything from the fields, apart from `signingIn`, which the caller takes from the
// account. `emailForm` is the caller's container around the e-mail widgets; exactly one of it and
// the provider list is set visible.
void SignInForm::render(bool signingIn, QWidget& emailForm) {
    providers->setVisible(!fields_.showEmailForm);
    emailForm.setVisible(fields_.showEmailForm);
    // setText() moves the cursor to the end, so calling it on each render would disturb typing in
    // the middle of a word. After a user's edit both sides are already equal; they differ when the
    // model changed the field itself, as when it clears the passwords on sign-out.
    if (email->text().toStdString() != fields_.email) email->setText(qs(fields_.email));
    if (password->text().toStdString() != fields_.password) password->setText(qs(fields_.password));
    if (confirm->text().toStdString() != fields_.confirmPassword) confirm->setText(qs(fields_.confirmPassword));
    auto echo = fields_.showPassword ? QLineEdit::Normal : QLineEdit::Password;
    // One switch governs both password fields, so they are always shown or hidden together.
    password->setEchoMode(echo);
    confirm->setEchoMode(echo);
    eye->setText(fields_.showPassword ? symbolGlyph("eye.slash") + " hide password"
                                      : symbolGlyph("eye") + " show password");
    confirm->setVisible(fields_.isSignUp);
    // In sign-up mode, "abc" confirmed by "ab" keeps the button disabled. In sign-in mode the
    // confirmation is ignored, so text left in the hidden field does no harm.
    submit->setEnabled(!fields_.isFormInvalid() && !signingIn);
    modeLink->setText(fields_.isSignUp ? "already have an account? sign in" : "no account? sign up");
}

}  // namespace bexil::desktop
