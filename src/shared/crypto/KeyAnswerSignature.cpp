/*
 * Builds the text that binds an answer to both session keys of an exchange, and checks an ECDSA
 * signature with OpenSSL, where a failure at any step reads as false.
 */
#include "shared/crypto/KeyAnswerSignature.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace bexil {

std::string keyAnswerSignedText(std::string_view phoneKeyBase64, std::string_view daemonKeyBase64) {
    std::string text = "bexil-relay-key-answer-v1:";
    text += phoneKeyBase64;
    text += ':';
    text += daemonKeyBase64;
    return text;
}

bool verifyP256Signature(ByteView publicKeyDer, ByteView message, ByteView signature) {
    // d2i_PUBKEY moves the pointer it is given, so it works on a copy.
    const unsigned char* cursor = publicKeyDer.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKeyDer.size())), &EVP_PKEY_free);
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EVP_DigestVerify gives 0 or a negative value on failure, so only 1 counts as valid.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace bexil
