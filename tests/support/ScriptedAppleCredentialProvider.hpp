#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppleSignIn.hpp"

namespace bexil::testing {

// Answers each native Sign in with Apple request with a scripted outcome,
// or one made from the hashed nonce it was given.
class ScriptedAppleCredentialProvider final : public AppleCredentialProvider {
public:
    std::function<AppleSignInOutcome(const std::string& hashedNonce)> answer;
    std::vector<std::string> hashedNonces;

    boost::asio::awaitable<AppleSignInOutcome> requestCredential(std::string hashedNonce) override {
        hashedNonces.push_back(hashedNonce);
        co_return answer(hashedNonce);
    }
};

}  // namespace bexil::testing
