#include "shared/crypto/E2ECrypto.hpp"

#include <algorithm>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "shared/util/Base64.hpp"
#include "shared/util/UnicodeText.hpp"

namespace bexil {

namespace {

constexpr const char* kCurveName = "prime256v1";

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

EVP_PKEY* generateKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName); }

// Fetched once: implicit fetches per call cost more than sealing a packet.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// Fetched once, like the cipher.
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// The one check of a peer's point, made on the point itself: coordinates in
// range, on the curve, not the point at infinity. P-256 has cofactor 1, so
// every such point lies in the group of prime order and a full check's
// multiplication by the order adds nothing. The group is built once.
bool validPeerPoint(const std::array<unsigned char, 65>& encoded) {
    static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!group) return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group), &EC_POINT_free);
    return point && EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), nullptr) == 1 &&
           EC_POINT_is_at_infinity(group, point.get()) == 0 && EC_POINT_is_on_curve(group, point.get(), nullptr) == 1;
}

std::optional<std::array<std::uint8_t, 32>> hkdf(const std::vector<unsigned char>& ikm) {
    EVP_KDF* kdf = hkdfAlgorithm();
    if (!kdf) return std::nullopt;
    Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return std::nullopt;
    std::string_view salt = E2ECrypto::kHkdfSalt;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(""), 0),
        OSSL_PARAM_construct_end(),
    };
    std::array<std::uint8_t, 32> out{};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

}  // namespace

void E2ECrypto::KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

void E2ECrypto::ContextDeleter::operator()(evp_pkey_ctx_st* context) const noexcept { EVP_PKEY_CTX_free(context); }

E2ECrypto::ContextPtr E2ECrypto::deriveContextFor(evp_pkey_st* key) {
    if (!key) return nullptr;
    ContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // Made ready once: each derivation only sets its peer.
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0) return nullptr;
    return context;
}

// Importing each point into a key of its own rebuilds the curve's group
// every time, which costs a third of the derivation; this key keeps it.
E2ECrypto::KeyPtr E2ECrypto::peerKeyFor(evp_pkey_st* key) {
    if (!key) return nullptr;
    KeyPtr peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key) != 1) return nullptr;
    return peer;
}

E2ECrypto::E2ECrypto()
    : privateKey_(generateKey()),
      deriveContext_(deriveContextFor(privateKey_.get())),
      peerKey_(peerKeyFor(privateKey_.get())) {}

E2ECrypto::~E2ECrypto() = default;

bool E2ECrypto::isEstablished() const {
    std::lock_guard lock(mutex_);
    return sharedSecret_.has_value();
}

void E2ECrypto::regenerateKeyPair() {
    KeyPtr fresh(generateKey());
    ContextPtr context = deriveContextFor(fresh.get());
    KeyPtr peer = peerKeyFor(fresh.get());
    std::lock_guard lock(mutex_);
    privateKey_ = std::move(fresh);
    deriveContext_ = std::move(context);
    peerKey_ = std::move(peer);
    sharedSecret_.reset();
}

Bytes E2ECrypto::rawPublicKey() const {
    std::lock_guard lock(mutex_);
    if (!privateKey_) return {};
    std::array<unsigned char, 65> point{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(privateKey_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1 ||
        length != point.size() || point[0] != 0x04)
        return {};
    return Bytes(point.begin() + 1, point.end());
}

std::string E2ECrypto::publicKeyBase64() const { return base64Encode(rawPublicKey()); }

bool E2ECrypto::deriveSharedSecret(std::string_view peerPublicKeyBase64) {
    auto raw = base64Decode(peerPublicKeyBase64);
    if (!raw || raw->size() != kRawPublicKeySize) return false;
    std::array<unsigned char, 65> point{};
    point[0] = 0x04;
    std::copy(raw->begin(), raw->end(), point.begin() + 1);
    if (!validPeerPoint(point)) return false;

    std::lock_guard lock(mutex_);
    EVP_PKEY_CTX* ctx = deriveContext_.get();
    EVP_PKEY* peer = peerKey_.get();
    if (!privateKey_ || !ctx || !peer) return false;
    std::size_t length = 0;
    // The point was checked above; the context's own check would repeat it
    // at the cost of a whole multiplication.
    if (EVP_PKEY_set1_encoded_public_key(peer, point.data(), point.size()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) <= 0 || EVP_PKEY_derive(ctx, nullptr, &length) <= 0)
        return false;
    std::vector<unsigned char> secret(length);
    if (EVP_PKEY_derive(ctx, secret.data(), &length) <= 0) return false;
    secret.resize(length);
    auto key = hkdf(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!key) return false;
    sharedSecret_ = *key;
    return true;
}

// Random bytes are drawn from OpenSSL a batch at a time: every draw costs a
// system call (its fork check), which would dominate sealing small packets.
// Each nonce is still 12 fresh random bytes, used once.
bool E2ECrypto::drawNonce(std::uint8_t* nonce) const {
    if (randomPoolUsed_ + kNonceSize > randomPool_.size()) {
        if (RAND_bytes(randomPool_.data(), static_cast<int>(randomPool_.size())) != 1) return false;
        randomPoolUsed_ = 0;
    }
    std::copy_n(randomPool_.begin() + static_cast<std::ptrdiff_t>(randomPoolUsed_), kNonceSize, nonce);
    OPENSSL_cleanse(randomPool_.data() + randomPoolUsed_, kNonceSize);
    randomPoolUsed_ += kNonceSize;
    return true;
}

bool E2ECrypto::sealingKey(std::array<std::uint8_t, 32>& key, std::uint8_t* nonce) const {
    std::lock_guard lock(mutex_);
    if (!sharedSecret_) return false;
    key = *sharedSecret_;
    if (drawNonce(nonce)) return true;
    OPENSSL_cleanse(key.data(), key.size());
    return false;
}

std::optional<Bytes> E2ECrypto::encrypt(ByteView plaintext) const {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kMinSealedSize) return std::nullopt;
    Bytes sealed(plaintext.size() + kMinSealedSize);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceSize;
    std::array<std::uint8_t, 32> key;
    if (!sealingKey(key, nonce)) return std::nullopt;

    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int outLength = 0;
    int finalLength = 0;
    bool ok =
        ctx && EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce, nullptr) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &outLength, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + outLength, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plaintext.size()) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::nullopt;
    return sealed;
}

std::optional<std::size_t> E2ECrypto::encryptBase64(ByteView plaintext, char* at) const {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kMinSealedSize) return std::nullopt;
    // Sealed a block at a time into a buffer that stays in cache and turned
    // into base64 from there; each block but the last is a multiple of three
    // bytes, so the text is the same as that of the whole sealed bytes.
    constexpr std::size_t kBlock = 3 * 1024;
    std::array<unsigned char, kBlock + kTagSize> block;
    std::array<std::uint8_t, 32> key;
    if (!sealingKey(key, block.data())) return std::nullopt;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), block.data(), nullptr) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    std::size_t written = 0;
    auto encode = [&](std::size_t count) { written += base64EncodeInto(ByteView(block.data(), count), at + written); };
    std::size_t held = kNonceSize;  // bytes in the block not yet encoded
    std::size_t next = 0;
    while (ok && next < plaintext.size()) {
        std::size_t take = std::min(kBlock - held, plaintext.size() - next);
        int length = 0;
        ok = EVP_EncryptUpdate(ctx.get(), block.data() + held, &length, plaintext.data() + next,
                               static_cast<int>(take)) == 1 &&
             static_cast<std::size_t>(length) == take;
        next += take;
        held += take;
        // A full block goes out whole; the last waits for the tag.
        if (ok && held == kBlock) {
            encode(kBlock);
            held = 0;
        }
    }
    int finalLength = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), block.data() + held, &finalLength) == 1 && finalLength == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), block.data() + held) == 1;
    if (!ok) return std::nullopt;
    encode(held + kTagSize);
    return written;
}

std::optional<Bytes> E2ECrypto::decrypt(ByteView sealed) const {
    std::array<std::uint8_t, 32> key;
    {
        std::lock_guard lock(mutex_);
        if (!sharedSecret_) return std::nullopt;
        key = *sharedSecret_;
    }
    if (sealed.size() < kMinSealedSize || sealed.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const std::size_t bodySize = sealed.size() - kMinSealedSize;
    const unsigned char* nonce = sealed.data();
    const unsigned char* body = nonce + kNonceSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy_n(body + bodySize, kTagSize, tag.begin());

    Bytes plaintext(bodySize);
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int outLength = 0;
    int finalLength = 0;
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plaintext.data(), &outLength, body, static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + outLength, &finalLength) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return std::nullopt;
    return plaintext;
}

std::optional<std::string> E2ECrypto::encryptString(std::string_view text) const {
    auto sealed = encrypt(asBytes(text));
    if (!sealed) return std::nullopt;
    return base64Encode(*sealed);
}

std::optional<std::string> E2ECrypto::decryptString(std::string_view sealedBase64) const {
    auto sealed = base64Decode(sealedBase64);
    if (!sealed) return std::nullopt;
    auto plain = decrypt(*sealed);
    if (!plain || !isValidUtf8(asText(*plain))) return std::nullopt;
    return std::string(asText(*plain));
}

}  // namespace bexil
