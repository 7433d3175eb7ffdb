#pragma once

#include <functional>

#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QWidget>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/SignInFields.hpp"

namespace bexil::desktop {

// The sign-in page of the onboarding and settings windows: the list of the
// three providers, and the e-mail form (the three fields, the eye toggle,
// the submit button, the sign-in / sign-up switch and the back link) over
// a window's SignInFields. Each window lays the parts out among its own.
class SignInForm {
public:
    // The fields' type size and inner padding, in points and pixels, and
    // the spacing and width of the provider list.
    struct Look {
        int fontSize = 13;
        int padding = 10;
        int providerSpacing = 10;
        int width = 320;
    };

    // `changed` after every edit of the fields, `submit` on the button;
    // the providers sign in through `account`. The connections live as
    // long as `context`.
    SignInForm(SignInFields& fields, AccountControl& account, Look look, QObject* context,
               std::function<void()> changed, std::function<void()> submit);

    // The provider list or the e-mail form (`emailForm`, the window's
    // container of the form's parts), the fields as the model holds them,
    // the passwords shown or hidden, the confirmation only for a sign-up,
    // the button enabled when the form can be sent, and the switch's text.
    void render(bool signingIn, QWidget& emailForm);

    QWidget* const providers;
    QLineEdit* const email;
    QLineEdit* const password;
    QLineEdit* const confirm;
    QPushButton* const eye;
    QPushButton* const submit;
    QPushButton* const modeLink;
    QPushButton* const back;

private:
    SignInFields& fields_;
};

}  // namespace bexil::desktop
