/*
 * Checks sha256 together with hexLower against the digests of the empty text and of "abc", written
 * as 64 lower-case hex digits.
 */
#include "shared/util/Sha256.hpp"

#include <gtest/gtest.h>

#include "shared/util/Hex.hpp"

namespace bexil {
namespace {

TEST(Sha256Test, DigestsOfKnownTexts) {
    EXPECT_EQ(hexLower(sha256(asBytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace bexil
