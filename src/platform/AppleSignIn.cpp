#include "platform/AppleSignIn.hpp"

namespace bexil {

std::string formatPersonName(const PersonNameComponents& name) {
    std::string out;
    for (auto* part : {&name.givenName, &name.middleName, &name.familyName}) {
        if (!*part || (*part)->empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += **part;
    }
    return out;
}

boost::asio::awaitable<AppleSignInOutcome> UnavailableAppleCredentialProvider::requestCredential(std::string) {
    co_return DomainError(std::string(kAppleAuthorizationErrorDomain), kAppleAuthorizationUnknown,
                          "Sign in with Apple is not available on this system.");
}

}  // namespace bexil
