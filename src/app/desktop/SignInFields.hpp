#pragma once

#include <string>

#include "app/desktop/DesktopServices.hpp"

namespace bexil::desktop {

// What a window's e-mail sign-in form holds and checks; the onboarding and
// settings models both have one. UI thread.
struct SignInFields {
    std::string email, password, confirmPassword;
    bool isSignUp = false;
    bool showPassword = false;
    // The e-mail form is shown instead of the provider list.
    bool showEmailForm = false;

    bool isFormInvalid() const {
        return email.empty() || password.empty() || (isSignUp && confirmPassword != password);
    }
    bool showsMismatch() const { return isSignUp && !confirmPassword.empty() && confirmPassword != password; }
    // Signs in or up with the fields, unless they are invalid or a sign-in
    // is under way.
    void submitTo(AccountControl& account) const {
        if (isFormInvalid() || account.isLoading()) return;
        if (isSignUp)
            account.signUp(email, password);
        else
            account.signIn(email, password);
    }
};

}  // namespace bexil::desktop
