#pragma once

#include <functional>

#include <QLineEdit>
#include <QObject>
#include <QPushButton>

#include "app/desktop/SignInFields.hpp"

namespace bexil::desktop {

// The e-mail sign-in form of the onboarding and settings windows: the
// three fields, the submit button and the sign-in / sign-up switch over a
// window's SignInFields. Each window lays the parts out among its own.
class SignInForm {
public:
    // The fields' type size and inner padding, in points and pixels.
    struct Look {
        int fontSize = 13;
        int padding = 10;
    };

    // `changed` after every edit of the fields, `submit` on the button;
    // the connections live as long as `context`.
    SignInForm(SignInFields& fields, Look look, QObject* context, std::function<void()> changed,
               std::function<void()> submit);

    // The fields as the model holds them, the password shown or hidden,
    // the confirmation only for a sign-up, the button enabled when the
    // form can be sent, and the switch's text.
    void render(bool signingIn);

    QLineEdit* const email;
    QLineEdit* const password;
    QLineEdit* const confirm;
    QPushButton* const submit;
    QPushButton* const modeLink;

private:
    SignInFields& fields_;
};

}  // namespace bexil::desktop
