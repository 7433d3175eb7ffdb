#include "daemon/core/E2ECrypto.hpp"

#include <openssl/evp.h>

namespace bexil {

void E2ECrypto::KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

E2ECrypto::E2ECrypto() = default;
E2ECrypto::~E2ECrypto() = default;
bool E2ECrypto::isEstablished() const { return false; }
void E2ECrypto::regenerateKeyPair() {}
Bytes E2ECrypto::rawPublicKey() const { return {}; }
std::string E2ECrypto::publicKeyBase64() const { return {}; }
bool E2ECrypto::deriveSharedSecret(std::string_view) { return false; }
std::optional<Bytes> E2ECrypto::encrypt(ByteView) const { return std::nullopt; }
std::optional<Bytes> E2ECrypto::decrypt(ByteView) const { return std::nullopt; }
std::optional<std::string> E2ECrypto::encryptString(std::string_view) const { return std::nullopt; }
std::optional<std::string> E2ECrypto::decryptString(std::string_view) const { return std::nullopt; }

}  // namespace bexil
