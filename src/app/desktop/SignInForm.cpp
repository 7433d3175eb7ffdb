#include "app/desktop/SignInForm.hpp"

#include "app/desktop/Style.hpp"

namespace bexil::desktop {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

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
    QObject::connect(edit, &QLineEdit::textEdited, context, [&value, changed](const QString& t) {
        value = t.toStdString();
        changed();
    });
}

}  // namespace

SignInForm::SignInForm(SignInFields& fields, Look look, QObject* context, std::function<void()> changed,
                       std::function<void()> send)
    : email(field("email", false, "email", look)),
      password(field("password", true, "password", look)),
      confirm(field("confirm password", true, "confirmPassword", look)),
      submit(Style::button("sign in", 13, QFont::Medium, Palette::background(), Style::css(Palette::white()))),
      modeLink(Style::button("", 11, QFont::Normal, Palette::textTertiary(), "transparent")),
      fields_(fields) {
    bindField(email, fields_.email, context, changed);
    bindField(password, fields_.password, context, changed);
    bindField(confirm, fields_.confirmPassword, context, changed);
    submit->setObjectName("submit");
    QObject::connect(submit, &QPushButton::clicked, context, std::move(send));
    modeLink->setObjectName("modeLink");
    QObject::connect(modeLink, &QPushButton::clicked, context, [this, changed] {
        fields_.isSignUp = !fields_.isSignUp;
        changed();
    });
}

void SignInForm::render(bool signingIn) {
    if (email->text().toStdString() != fields_.email) email->setText(qs(fields_.email));
    if (password->text().toStdString() != fields_.password) password->setText(qs(fields_.password));
    if (confirm->text().toStdString() != fields_.confirmPassword) confirm->setText(qs(fields_.confirmPassword));
    auto echo = fields_.showPassword ? QLineEdit::Normal : QLineEdit::Password;
    password->setEchoMode(echo);
    confirm->setEchoMode(echo);
    confirm->setVisible(fields_.isSignUp);
    submit->setEnabled(!fields_.isFormInvalid() && !signingIn);
    modeLink->setText(fields_.isSignUp ? "already have an account? sign in" : "no account? sign up");
}

}  // namespace bexil::desktop
