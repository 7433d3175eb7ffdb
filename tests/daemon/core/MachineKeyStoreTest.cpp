/*
 * Checks how a machine's signing key is created, restored, replaced and rotated in a keychain, and
 * that its signatures verify. An in-memory keychain lets the tests plant items, look at what was
 * written and make writes fail. Constructing a store already reads or creates the key, so most
 * tests only construct one and then inspect the map. Signing is a coroutine and needs the
 * io_context to run.
 */
#include "daemon/core/MachineKeyStore.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace bexil {
namespace {

namespace asio = boost::asio;

class MapKeychain : public Keychain {
public:
    std::optional<Bytes> read(std::string_view service, std::string_view account) override {
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void store(std::string_view service, std::string_view account, ByteView data) override {
        // Throws before the map is touched, so a failed store leaves any earlier item as it was.
        if (failStores) throw KeychainError("disk full");
        items[{std::string(service), std::string(account)}] = Bytes(data.begin(), data.end());
    }
    bool remove(std::string_view service, std::string_view account) override {
        return items.erase({std::string(service), std::string(account)}) > 0;
    }
    std::map<std::pair<std::string, std::string>, Bytes> items;
    bool failStores = false;
};

// Service and account of the items the tests plant and look up; they have to match the store's own
// strings, or the lookups with at() throw.
const std::pair<std::string, std::string> kSoftwareItem{"com.bexil.macos.machine-key", "p256-sw-v1"};
const std::pair<std::string, std::string> kEnclaveItem{"com.bexil.macos.machine-key", "p256-se-v1"};

// Verifies with OpenSSL directly instead of asking the store, so a store that signs with one key
// and publishes another is caught. A key that does not parse counts as a failed check.
bool verifies(const Bytes& publicKeyDER, const Bytes& message, const Bytes& signature) {
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a local one.
    const unsigned char* p = publicKeyDER.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDER.size()));
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(MachineKeyStoreTest, CreatesSoftwareKeyOnceAndRestoresIt) {
    asio::io_context io;
    MapKeychain keychain;
    MachineKeyStore first(keychain, io.get_executor());
    EXPECT_EQ(first.backend(), "software-keychain");
    ASSERT_EQ(keychain.items.size(), 1u);
    EXPECT_EQ(keychain.items.at(kSoftwareItem).size(), 32u);
    // An uncompressed P-256 point takes 65 bytes and its DER wrapping 26, which makes 91.
    EXPECT_EQ(first.publicKeyDER().size(), 91u);

    MachineKeyStore second(keychain, io.get_executor());
    EXPECT_EQ(second.publicKeyDER(), first.publicKeyDER());
}

TEST(MachineKeyStoreTest, UnreadableStoredKeyIsReplaced) {
    asio::io_context io;
    MapKeychain keychain;
    // One byte short of the 32 a stored key has, so it cannot be taken for one.
    keychain.items[kSoftwareItem] = Bytes(31, 0x01);
    MachineKeyStore store(keychain, io.get_executor());
    EXPECT_EQ(keychain.items.at(kSoftwareItem).size(), 32u);
    EXPECT_NE(keychain.items.at(kSoftwareItem), Bytes(31, 0x01));
    // An all-zero scalar is no valid key either.
    keychain.items[kSoftwareItem] = Bytes(32, 0x00);
    MachineKeyStore again(keychain, io.get_executor());
    EXPECT_NE(keychain.items.at(kSoftwareItem), Bytes(32, 0x00));
}

TEST(MachineKeyStoreTest, RotationDeletesBothItemsAndMakesANewKey) {
    asio::io_context io;
    MapKeychain keychain;
    // The content does not matter here; the item only has to exist so that its removal can be
    // seen.
    keychain.items[kEnclaveItem] = Bytes{1, 2, 3};
    MachineKeyStore old(keychain, io.get_executor());
    auto rotated = MachineKeyStore::rotate(keychain, io.get_executor());
    // The old store object still answers with its own key after the rotation, which makes this
    // comparison possible.
    EXPECT_NE(rotated->publicKeyDER(), old.publicKeyDER());
    EXPECT_FALSE(keychain.items.contains(kEnclaveItem));
    EXPECT_TRUE(keychain.items.contains(kSoftwareItem));
}

TEST(MachineKeyStoreTest, StoreFailureReportsKeychainError) {
    asio::io_context io;
    MapKeychain keychain;
    keychain.failStores = true;
    try {
        MachineKeyStore store(keychain, io.get_executor());
        FAIL() << "construction should fail";
    } catch (const MachineKeyStore::Error& e) {
        EXPECT_EQ(e.kind(), MachineKeyStore::Error::Kind::keychainStoreFailed);
        EXPECT_STREQ(e.what(), "Keychain store failed (OSStatus -36)");
    }
}

TEST(MachineKeyStoreTest, SignatureVerifiesAgainstPublishedKey) {
    asio::io_context io;
    MapKeychain keychain;
    MachineKeyStore store(keychain, io.get_executor());
    Bytes message = toBytes("0b5e2d1c-0000-4000-8000-000000000001:1767225600000:user");
    // Nothing is signed until io.run() below; calling get() before that would block for good.
    auto future = asio::co_spawn(io, store.sign(message), asio::use_future);
    io.run();
    Bytes signature = future.get();
    EXPECT_GE(signature.size(), 68u);
    // In DER the two integers take at most 33 bytes each, so the limit is 2 + 2 * (2 + 33) = 72.
    // Leading zero bytes are dropped, so the length varies from one signature to the next.
    EXPECT_LE(signature.size(), 72u);
    EXPECT_TRUE(verifies(store.publicKeyDER(), message, signature));
    // One flipped bit must be enough to make the same signature fail.
    message.back() ^= 1;
    EXPECT_FALSE(verifies(store.publicKeyDER(), message, signature));
}

}  // namespace
}  // namespace bexil
