#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace bexil {

// Session crypto between phone and computer: one P-256 key-agreement pair and,
// once the peer's public key has arrived, the AES-256-GCM key derived from
// both. Every operation is synchronous, never throws and never logs; a
// failure is false or an absent result. Safe to use from several threads.
class E2ECrypto final {
public:
    // HKDF salt; the phone uses the same bytes.
    static constexpr std::string_view kHkdfSalt = "bexil-e2e-v1";
    static constexpr std::size_t kRawPublicKeySize = 64;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kMinSealedSize = kNonceSize + kTagSize;

    E2ECrypto();
    ~E2ECrypto();
    E2ECrypto(const E2ECrypto&) = delete;
    E2ECrypto& operator=(const E2ECrypto&) = delete;

    bool isEstablished() const;
    // A new key pair; the derived key is forgotten.
    void regenerateKeyPair();

    // X | Y, 32 bytes each, big-endian, no format byte.
    Bytes rawPublicKey() const;
    // Standard base64 of the raw form: 88 characters.
    std::string publicKeyBase64() const;

    // Derives and stores the AES key from the peer's base64 raw public key.
    // On failure the earlier key, if any, stays.
    bool deriveSharedSecret(std::string_view peerPublicKeyBase64);

    // nonce(12) | ciphertext | tag(16); absent without a key.
    std::optional<Bytes> encrypt(ByteView plaintext) const;
    // The base64 text of encrypt()'s result, written at `at` in one pass.
    // Needs room for sealedBase64Size(plaintext.size()) bytes there and one
    // more, which it may overwrite. Gives the text's size; absent without a
    // key.
    std::optional<std::size_t> encryptBase64(ByteView plaintext, char* at) const;
    static std::size_t sealedBase64Size(std::size_t plaintextBytes) {
        return 4 * ((plaintextBytes + kMinSealedSize + 2) / 3);
    }

    // The plaintext; absent without a key, under 28 bytes, or not authentic.
    std::optional<Bytes> decrypt(ByteView sealed) const;

    std::optional<std::string> encryptString(std::string_view text) const;
    std::optional<std::string> decryptString(std::string_view sealedBase64) const;

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;
    struct ContextDeleter {
        void operator()(evp_pkey_ctx_st* context) const noexcept;
    };
    using ContextPtr = std::unique_ptr<evp_pkey_ctx_st, ContextDeleter>;

    // A derive context over `key`, or null; kept with the key it serves.
    static ContextPtr deriveContextFor(evp_pkey_st* key);
    // A key on `key`'s curve that takes each peer's point in turn, or null.
    static KeyPtr peerKeyFor(evp_pkey_st* key);

    // Fills `nonce` with fresh random bytes; needs mutex_ held.
    bool drawNonce(std::uint8_t* nonce) const;
    // The key and a fresh nonce of one sealing.
    bool sealingKey(std::array<std::uint8_t, 32>& key, std::uint8_t* nonce) const;

    mutable std::mutex mutex_;
    KeyPtr privateKey_;
    ContextPtr deriveContext_;
    KeyPtr peerKey_;
    std::optional<std::array<std::uint8_t, 32>> sharedSecret_;
    mutable std::array<std::uint8_t, 64 * kNonceSize> randomPool_{};
    mutable std::size_t randomPoolUsed_ = 64 * kNonceSize;
};

}  // namespace bexil
