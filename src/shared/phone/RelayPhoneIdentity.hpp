#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil::phone {

// The id and secret the computer gave this phone, with which it proves
// itself through the relay; kept in the keychain layer. Read and write
// failures count as no secret.
class RelayPhoneIdentity {
public:
    static constexpr std::string_view kService = "com.bexil.ios.relay-identity";
    static constexpr std::string_view kAccount = "phone";

    struct Identity {
        std::string phoneId;
        Bytes secret;
    };

    explicit RelayPhoneIdentity(std::shared_ptr<Keychain> keychain);

    std::optional<Identity> load() const;
    // Both as the daemon sent them (the secret in base64); false when
    // either is missing or malformed.
    bool save(std::string_view phoneId, std::string_view secretBase64);

private:
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace bexil::phone
