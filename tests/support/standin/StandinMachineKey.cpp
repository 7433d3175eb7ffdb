/*
 * Generates a P-256 key pair on construction, keeps the encoded public key, and signs messages
 * with the private half. An auth frame is built by signing the joined ids and timestamp and
 * attaching the signature and public key as base64. Nothing changes after construction, so one
 * object keeps the same identity throughout.
 */
#include "support/standin/StandinMachineKey.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/util/Base64.hpp"

namespace bexil::testing {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so the constructor may throw before a key
// exists.
struct StandinMachineKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

StandinMachineKey::StandinMachineKey() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_EC_gen("P-256");
    if (!key_->pkey) throw std::runtime_error("P-256 key generation failed");
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets a copy of data().
    int length = i2d_PUBKEY(key_->pkey, nullptr);
    if (length <= 0) throw std::runtime_error("public key encoding failed");
    publicKeyDer_.resize(static_cast<std::size_t>(length));
    unsigned char* out = publicKeyDer_.data();
    i2d_PUBKEY(key_->pkey, &out);
}

// Defined here because unique_ptr needs the complete Key type to destroy it.
StandinMachineKey::~StandinMachineKey() = default;

std::string StandinMachineKey::publicKeyHexText() const {
    std::string text = "\\x";
    for (auto byte : publicKeyDer_) text += fmt::format("{:02x}", byte);
    return text;
}

Bytes StandinMachineKey::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // With a null buffer the call gives only the maximum size. A DER ECDSA signature varies in
    // length, so the second call reports the real length and the buffer is cut to it.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        throw std::runtime_error("signing failed");
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

boost::json::object StandinMachineKey::authFrame(std::string_view token, std::string_view machineId,
                                                 std::string_view userId, std::int64_t timestampMs) const {
    // For example "m1:1700:u1". The user id is signed but isn't a field of the frame, so the
    // checking side must get it elsewhere.
    auto signedText = fmt::format("{}:{}:{}", machineId, timestampMs, userId);
    return boost::json::object{
        {"action", "auth"},
        {"token", token},
        {"role", "machine"},
        {"machine_id", machineId},
        {"timestamp", timestampMs},
        {"signature", base64Encode(sign(asBytes(signedText)))},
        {"machinePublicKey", base64Encode(publicKeyDer_)},
    };
}

std::int64_t StandinMachineKey::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace bexil::testing
