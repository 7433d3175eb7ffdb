/*
 * Fingerprints certificates, checks RSA-PSS signatures against the key inside a certificate, and
 * keeps one fingerprint per host in the keychain. The two checks are free functions without state.
 * The class holds only the shared keychain, and its load and save meet through the same account
 * name.
 */
#include "shared/phone/CertificatePins.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "shared/util/Hex.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil::phone {

std::string certificateFingerprint(ByteView der) { return hexLower(sha256(der), ":"); }

bool verifyPssSignature(ByteView certificateDer, std::string_view message, ByteView signature) {
    const unsigned char* cursor = certificateDer.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())), &X509_free);
    if (!cert) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
    // PSS padding below applies to RSA keys, so a certificate with another key type is refused
    // here.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // The init call fills pctx, which ctx owns, so it is not freed here. The padding has to be set
    // between init and verify, since a plain RSA key otherwise defaults to PKCS#1 v1.5.
    return ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

CertificatePins::CertificatePins(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

// The host text goes in unchanged, so two spellings of one host give two accounts.
std::string CertificatePins::account(std::string_view host) { return "tls-pin-" + std::string(host); }

// A missing pin and a keychain that throws look the same to the caller.
std::optional<std::string> CertificatePins::loadPin(std::string_view host) const {
    try {
        auto data = keychain_->read(kService, account(host));
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CertificatePins::savePin(std::string_view fingerprint, std::string_view host) {
    try {
        keychain_->store(kService, account(host), asBytes(fingerprint));
    } catch (const std::exception&) {
        // A pin that cannot be written is simply not kept.
    }
}

}  // namespace bexil::phone
