#pragma once

#include <stdexcept>
#include <string>

namespace bexil::phone {

// A context-store request that could not be made or that the proxy refused.
class UltraContextError : public std::runtime_error {
public:
    enum class Kind {
        badURL,                      // the proxy address is no URL
        userAuthenticationRequired,  // nobody is signed in; nothing was sent
        status,                      // the proxy answered with an error status
    };

    UltraContextError(Kind kind, const std::string& message, int status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of a refused request, else 0.
    int status() const noexcept { return status_; }

private:
    Kind kind_;
    int status_;
};

}  // namespace bexil::phone
