/*
 * Checks key agreement and sealing, both between two instances and against the openssl command
 * line tool. Each side derives the session key from the other's raw public key, and a sealed
 * message is a 12-byte nonce, the ciphertext and a 16-byte tag, so 28 bytes longer than its text.
 * Pair supplies two instances that already agree, while openWithKey opens a message with a key
 * worked out elsewhere. Refused input has to show as false or an empty optional and leave an
 * established session as it was.
 */
#include "shared/crypto/E2ECrypto.hpp"

#include <set>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {
namespace {

using testing::runCommand;
using testing::ScopedTempDir;

// DER SubjectPublicKeyInfo prefix of an uncompressed P-256 point.
const Bytes kP256SpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                               0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Writes two lower-case digits per byte, high half first: 0xa7 becomes "a7".
std::string hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads digits in pairs, so "0a1b" gives 0x0a, 0x1b. An odd last digit is ignored, and std::stoi
// throws on a pair that does not start with a hex digit, so callers filter the text first.
Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// Opens a sealed message with a key obtained elsewhere.
std::optional<Bytes> openWithKey(ByteView key, ByteView sealed) {
    // 12 bytes of nonce and 16 of tag are the least a sealed message can hold; without this check
    // the size subtraction below would wrap around.
    if (sealed.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(sealed.size() - 28);
    int len = 0;
    // Copied because the control call that sets the tag takes a pointer to non-const data.
    Bytes tag(sealed.end() - 16, sealed.end());
    // The nonce length is not set because 12 is the GCM default. The tag has to be in place before
    // the final step, which is where it is checked; until then the decrypted bytes are unverified,
    // so a failure returns none of them.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

struct Pair {
    E2ECrypto mac;
    E2ECrypto phone;
    // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    Pair() {
        EXPECT_TRUE(mac.deriveSharedSecret(phone.publicKeyBase64()));
        EXPECT_TRUE(phone.deriveSharedSecret(mac.publicKeyBase64()));
    }
};

TEST(E2ECryptoTest, FreshInstanceHasAPublicKeyButNoSessionKey) {
    E2ECrypto crypto;
    EXPECT_FALSE(crypto.isEstablished());
    EXPECT_FALSE(crypto.encrypt(asBytes("hello")).has_value());
    // 64 bytes are enough for a nonce and a tag, so it is not the length that makes this fail.
    EXPECT_FALSE(crypto.decrypt(Bytes(64, 0)).has_value());
    EXPECT_FALSE(crypto.encryptString("hello").has_value());
    auto text = crypto.publicKeyBase64();
    // 64 raw bytes take 22 groups of four base64 characters, hence 88. They are the two 32-byte
    // coordinates without a leading format byte.
    EXPECT_EQ(text.size(), 88u);
    auto raw = base64Decode(text);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, crypto.rawPublicKey());
    EXPECT_EQ(raw->size(), 64u);
}

TEST(E2ECryptoTest, TwoInstancesAgreeAndSealWithFreshNonces) {
    Pair pair;
    EXPECT_TRUE(pair.mac.isEstablished());
    auto a = pair.mac.encrypt(asBytes("git:diff payload"));
    auto b = pair.mac.encrypt(asBytes("git:diff payload"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The text has 16 characters; nonce and tag add 28.
    EXPECT_EQ(a->size(), 16u + 28u);
    EXPECT_EQ(pair.phone.decrypt(*a), toBytes("git:diff payload"));
    EXPECT_EQ(pair.phone.decrypt(*b), toBytes("git:diff payload"));

    // Nonces never repeat, also across refills of the random pool.
    std::set<Bytes> nonces;
    for (int i = 0; i < 300; ++i) {
        auto sealed = pair.mac.encrypt(asBytes("x"));
        ASSERT_TRUE(sealed);
        // The nonce is the first 12 bytes of the sealed message.
        nonces.insert(Bytes(sealed->begin(), sealed->begin() + 12));
    }
    // The set drops duplicates, so a single repeated nonce would leave fewer than 300.
    EXPECT_EQ(nonces.size(), 300u);

    auto empty = pair.phone.encrypt({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    auto opened = pair.mac.decrypt(*empty);
    // An empty message opens to an engaged optional holding no bytes, which is different from the
    // empty optional of a failure.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());

    auto sealedText = pair.phone.encryptString("sudo pässwörd ✓");
    ASSERT_TRUE(sealedText);
    EXPECT_EQ(pair.mac.decryptString(*sealedText), "sudo pässwörd ✓");
}

TEST(E2ECryptoTest, AnyFlippedBitOrShortInputFailsToOpen) {
    Pair pair;
    auto sealed = pair.mac.encrypt(asBytes("frame"));
    ASSERT_TRUE(sealed);
    // "frame" seals to 5 + 28 = 33 bytes, so 264 bits are tried, covering nonce, ciphertext and
    // tag. Bit 13, for example, is mask 0x20 in byte 1.
    for (std::size_t bit = 0; bit < sealed->size() * 8; ++bit) {
        Bytes damaged = *sealed;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(pair.phone.decrypt(damaged).has_value()) << "bit " << bit;
    }
    // 27 is one byte short of the smallest sealed message.
    for (std::size_t size : {0u, 1u, 12u, 27u}) {
        EXPECT_FALSE(pair.phone.decrypt(Bytes(sealed->begin(), sealed->begin() + size)).has_value()) << size;
    }
    EXPECT_FALSE(pair.phone.decryptString("not base64!").has_value());
}

TEST(E2ECryptoTest, DecryptStringRefusesInvalidUtf8) {
    Pair pair;
    // In order: a byte that UTF-8 never uses, an overlong form of "/", an encoded surrogate, and a
    // three-byte sequence cut off after two.
    for (Bytes bad : {Bytes{0xff}, Bytes{0xc0, 0xaf}, Bytes{0xed, 0xa0, 0x80}, Bytes{'a', 0xe2, 0x82}}) {
        auto sealed = pair.mac.encrypt(bad);
        ASSERT_TRUE(sealed);
        // The sealing and the base64 are sound here, so the refusal can come from the text check
        // alone.
        EXPECT_FALSE(pair.phone.decryptString(base64Encode(*sealed)).has_value());
    }
}

TEST(E2ECryptoTest, BadPeerKeysAreRefusedAndLeaveTheSessionAlone) {
    Pair pair;
    E2ECrypto other;
    Bytes withFormatByte = {0x04};
    auto raw = other.rawPublicKey();
    withFormatByte.insert(withFormatByte.end(), raw.begin(), raw.end());
    Bytes offCurve(64, 0);
    // Coordinates are big-endian, so setting the last byte of each half makes the point x = 1, y =
    // 1.
    offCurve[31] = 1;
    offCurve[63] = 1;
    auto valid = other.publicKeyBase64();
    Bytes pastPrime(64, 0xFF);
    auto otherY = raw;
    otherY[63] ^= 1;

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not base64", "this is not base64 at all!!"},
        {"white space", valid.substr(0, 40) + " " + valid.substr(40)},
        {"65 bytes with a format byte", base64Encode(withFormatByte)},
        {"63 bytes", base64Encode(ByteView(raw).first(63))},
        {"not a curve point", base64Encode(offCurve)},
        {"all zero", base64Encode(Bytes(64, 0))},
        {"coordinates past the field's prime", base64Encode(pastPrime)},
        {"a valid point's x with its y changed", base64Encode(otherY)},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(pair.mac.deriveSharedSecret(text)) << name;
        EXPECT_TRUE(pair.mac.isEstablished()) << name;
        // Opening a message from the old peer shows that the old key is still in use, which the
        // flag above would not prove.
        auto sealed = pair.phone.encrypt(asBytes("still here"));
        EXPECT_EQ(pair.mac.decrypt(*sealed), toBytes("still here")) << name;
    }
    // After the refusals a new peer's key is taken, and only that peer's.
    ASSERT_TRUE(pair.mac.deriveSharedSecret(valid));
    ASSERT_TRUE(other.deriveSharedSecret(pair.mac.publicKeyBase64()));
    auto sealed = other.encrypt(asBytes("new peer"));
    EXPECT_EQ(pair.mac.decrypt(*sealed), toBytes("new peer"));
    // The phone side still seals under the old key, which the new agreement has replaced.
    EXPECT_FALSE(pair.mac.decrypt(*pair.phone.encrypt(asBytes("old peer"))).has_value());
}

TEST(E2ECryptoTest, RegeneratingForgetsTheSessionAndChangesTheKey) {
    Pair pair;
    auto before = pair.mac.publicKeyBase64();
    pair.mac.regenerateKeyPair();
    EXPECT_FALSE(pair.mac.isEstablished());
    EXPECT_NE(pair.mac.publicKeyBase64(), before);
    EXPECT_FALSE(pair.mac.encrypt(asBytes("x")).has_value());
}

// ECDH and HKDF done by the openssl tool give the key our instance derives.
TEST(E2ECryptoTest, KeyAgreementMatchesTheOpensslTool) {
    ScopedTempDir dir;
    auto peerPem = dir.path() / "peer.pem";
    auto peerPubDer = dir.path() / "peer-pub.der";
    auto oursPem = dir.path() / "ours.der";
    ASSERT_EQ(
        runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + peerPem.string()).status,
        0);
    ASSERT_EQ(
        runCommand("openssl pkey -in " + peerPem.string() + " -pubout -outform DER -out " + peerPubDer.string()).status,
        0);
    auto spki = testing::readAll(peerPubDer);
    // 27 bytes of prefix and 64 bytes of raw point.
    ASSERT_EQ(spki.size(), 91u);
    Bytes peerRaw(spki.end() - 64, spki.end());

    E2ECrypto ours;
    ASSERT_TRUE(ours.deriveSharedSecret(base64Encode(peerRaw)));

    // The raw key has no header, so the prefix is put in front to make a DER key the tool can
    // read.
    Bytes ourSpki = kP256SpkiPrefix;
    auto raw = ours.rawPublicKey();
    ourSpki.insert(ourSpki.end(), raw.begin(), raw.end());
    testing::writeAll(oursPem, ourSpki);
    auto secretFile = dir.path() / "secret.bin";
    // The tool combines the peer's private key with our public key, the mirror image of what our
    // instance did, and must reach the same 32-byte secret.
    ASSERT_EQ(runCommand("openssl pkeyutl -derive -inkey " + peerPem.string() + " -peerkey " + oursPem.string() +
                         " -peerform DER -out " + secretFile.string())
                  .status,
              0);
    auto secret = testing::readAll(secretFile);
    ASSERT_EQ(secret.size(), 32u);
    // No info parameter is passed, so HKDF runs with an empty one here. Digest, salt and key
    // length have to match what the class uses, or the last check fails.
    auto kdf = runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(secret) +
                          " -kdfopt salt:" + std::string(E2ECrypto::kHkdfSalt) + " HKDF");
    ASSERT_EQ(kdf.status, 0);
    std::string keyHex;
    // The tool's output has separators between the bytes: "0A:1B" is reduced to "0a1b".
    for (char c : kdf.output)
        if (std::isxdigit(static_cast<unsigned char>(c))) keyHex += static_cast<char>(std::tolower(c));
    auto key = unhex(keyHex);
    ASSERT_EQ(key.size(), 32u);

    auto sealed = ours.encrypt(asBytes("relay packet"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(openWithKey(key, *sealed), toBytes("relay packet"));
}

}  // namespace
}  // namespace bexil
