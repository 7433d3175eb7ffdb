#include "daemon/core/TLSCertificateManager.hpp"

#include <openssl/evp.h>

namespace bexil {

void TLSCertificateManager::KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

TLSCertificateManager::TLSCertificateManager(std::filesystem::path tlsDirectory, std::string computerName)
    : tlsDirectory_(std::move(tlsDirectory)), hostName_(std::move(computerName)) {}
TLSCertificateManager::~TLSCertificateManager() = default;

std::filesystem::path TLSCertificateManager::defaultTlsDirectory(const std::filesystem::path& applicationSupport) {
    return applicationSupport / "Bexil" / "tls";
}

void TLSCertificateManager::ensureCertificate() {}
void TLSCertificateManager::generateCertificate() {}
std::optional<TLSIdentity> TLSCertificateManager::loadIdentity() { return std::nullopt; }
std::optional<Bytes> TLSCertificateManager::sign(ByteView) { return std::nullopt; }
std::optional<Bytes> TLSCertificateManager::certificateDER() { return std::nullopt; }

}  // namespace bexil
