#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "shared/util/Bytes.hpp"
#include "shared/util/DomainError.hpp"

namespace bexil {

inline constexpr std::string_view kAppleAuthorizationErrorDomain = "AuthorizationError";
inline constexpr int kAppleAuthorizationUnknown = 1000;
inline constexpr int kAppleAuthorizationCanceled = 1001;

struct PersonNameComponents {
    std::optional<std::string> namePrefix, givenName, middleName, familyName, nameSuffix, nickname;
};

// The person's name in the default (medium) style: given, middle and family
// name separated by single spaces, missing parts left out.
std::string formatPersonName(const PersonNameComponents& name);

struct AppleIDCredential {
    std::string user;
    std::optional<Bytes> identityToken;
    std::optional<PersonNameComponents> fullName;
    std::optional<std::string> email;
};

// A finished authorization; a credential of another kind than an Apple ID
// (a stored password, say) leaves `appleIdCredential` empty.
struct AppleAuthorization {
    std::optional<AppleIDCredential> appleIdCredential;
};

using AppleSignInOutcome = std::variant<AppleAuthorization, DomainError>;

// The platform's native Sign in with Apple request. `hashedNonce` goes into
// the request so that the identity token carries it.
class AppleCredentialProvider {
public:
    virtual ~AppleCredentialProvider() = default;
    virtual boost::asio::awaitable<AppleSignInOutcome> requestCredential(std::string hashedNonce) = 0;
};

// For systems without a native Sign in with Apple: every request ends with
// an error that says so.
class UnavailableAppleCredentialProvider final : public AppleCredentialProvider {
public:
    boost::asio::awaitable<AppleSignInOutcome> requestCredential(std::string hashedNonce) override;
};

}  // namespace bexil
