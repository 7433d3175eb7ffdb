/*
 * Checks that the in-memory keychain, once told to fail writes, throws KeychainError from both
 * store and remove and still holds the item it had before.
 */
#include "support/MemoryKeychain.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

std::string text(const std::optional<Bytes>& data) { return data ? std::string(asText(*data)) : "<none>"; }

TEST(MemoryKeychainTest, FailingWritesChangeNothing) {
    MemoryKeychain keychain;
    keychain.store("svc", "acct", asBytes("kept"));
    keychain.setFailWrites(true);
    EXPECT_THROW(keychain.store("svc", "acct", asBytes("new")), KeychainError);
    EXPECT_THROW(keychain.remove("svc", "acct"), KeychainError);
    keychain.setFailWrites(false);
    EXPECT_EQ(text(keychain.read("svc", "acct")), "kept");
    // A count of one shows that the refused store added no second item either.
    EXPECT_EQ(keychain.itemCount(), 1u);
}

}  // namespace
}  // namespace bexil
