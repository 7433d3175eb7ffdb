#pragma once

#include <stdexcept>
#include <string>

namespace bexil {

// Every failure of a backend operation, with a description fit to show.
class BackendError : public std::runtime_error {
public:
    enum class Kind {
        sessionMissing,   // nobody is signed in
        sessionExpired,   // the backend says the saved session is gone
        network,          // no answer: unreachable, time-out, broken connection
        api,              // the backend answered with an error status
        decoding,         // an answer or a row that does not decode
        invalidCallback,  // a sign-in callback URL without a usable code
        storage,          // the keychain refused the session
    };

    BackendError(Kind kind, const std::string& description, int status = 0, std::string code = {},
                 std::string details = {})
        : std::runtime_error(description),
          kind_(kind),
          status_(status),
          code_(std::move(code)),
          details_(std::move(details)) {}

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of an api error, else 0.
    int status() const noexcept { return status_; }
    // The backend's error code ("invalid_credentials", "PGRST116", ...), when it gave one.
    const std::string& code() const noexcept { return code_; }
    // The backend's further explanation ("details" of a table error), when given.
    const std::string& details() const noexcept { return details_; }

private:
    Kind kind_;
    int status_;
    std::string code_;
    std::string details_;
};

}  // namespace bexil
