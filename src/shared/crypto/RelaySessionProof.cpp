/*
 * Computes and checks the keyed proofs of a relay session, and prepares the secrets that key them.
 * Making and checking a proof both go through mac(), so the two ends agree only when side, key and
 * both public keys are the same. No state is kept between calls.
 */
#include "shared/crypto/RelaySessionProof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "shared/util/Base64.hpp"

namespace bexil {

using Side = RelaySessionProof::Side;

namespace {

std::string_view label(Side side) {
    return side == Side::phone ? "bexil-relay-phone-proof-v1" : "bexil-relay-daemon-proof-v1";
}

}  // namespace

Bytes RelaySessionProof::mac(Side side, ByteView key, std::string_view phoneKeyBase64,
                             std::string_view daemonKeyBase64) {
    std::string text(label(side));
    // Base64 text holds no zero byte, so the separators fix where each key ends: "ab" with "c" and
    // "a" with "bc" give different MACs.
    text.push_back('\0');
    text += phoneKeyBase64;
    text.push_back('\0');
    text += daemonKeyBase64;
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // An empty key still gives a MAC; no stored secret is ever empty.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), out.data(), &size))
        return {};
    // The buffer starts at the largest digest size and shrinks to the 32 bytes SHA-256 wrote.
    out.resize(size);
    return out;
}

std::string RelaySessionProof::macBase64(Side side, ByteView key, std::string_view phoneKeyBase64,
                                         std::string_view daemonKeyBase64) {
    return base64Encode(mac(side, key, phoneKeyBase64, daemonKeyBase64));
}

bool RelaySessionProof::matches(std::string_view proofBase64, Side side, ByteView key, std::string_view phoneKeyBase64,
                                std::string_view daemonKeyBase64) {
    auto given = base64Decode(proofBase64);
    auto expected = mac(side, key, phoneKeyBase64, daemonKeyBase64);
    // An empty result means HMAC failed and must not equal an empty proof. CRYPTO_memcmp takes one
    // length for both buffers, so the sizes have to agree first.
    if (!given || expected.empty() || given->size() != expected.size()) return false;
    return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

std::string RelaySessionProof::normalisedCode(std::string_view typed) {
    std::string code;
    for (char c : typed) {
        if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // Only ASCII letters change, whatever the locale: "ab-12 c" becomes "AB12C".
        code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return code;
}

std::optional<Bytes> RelaySessionProof::newSecret() {
    Bytes secret(32);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return std::nullopt;
    return secret;
}

}  // namespace bexil
