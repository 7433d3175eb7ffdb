#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil::phone {

// SHA-256 of the DER bytes as lower-case hex pairs joined by ":".
std::string certificateFingerprint(ByteView der);

// True when the signature is RSA-PSS SHA-256 over `message` by the public key
// of the DER certificate.
bool verifyPssSignature(ByteView certificateDer, std::string_view message, ByteView signature);

// One pin per host text, kept in the keychain layer; read and write failures
// count as no pin.
class CertificatePins {
public:
    static constexpr std::string_view kService = "com.bexil.ios.tls-pins";

    explicit CertificatePins(std::shared_ptr<Keychain> keychain);

    std::optional<std::string> loadPin(std::string_view host) const;
    void savePin(std::string_view fingerprint, std::string_view host);

private:
    static std::string account(std::string_view host);
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace bexil::phone
