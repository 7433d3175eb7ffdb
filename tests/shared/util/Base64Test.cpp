#include "shared/util/Base64.hpp"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(Base64Test, EncodesStandardAlphabetWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(asText(*decoded), plain);
    }
    // Long input stays on one line.
    EXPECT_EQ(base64Encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Every length, so each tail the encoder's wide steps leave is met.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(base64Decode(base64Encode(ByteView(part))), part) << n;
    }
}

TEST(Base64Test, WritesWhatOpenSslWritesForRandomBytesOfEveryLength) {
    // Long enough for many of the vector steps, with every tail after them.
    std::mt19937 random(7);
    for (std::size_t n = 0; n <= 700; ++n) {
        Bytes bytes(n);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        std::string expected(4 * ((n + 2) / 3) + 1, '\0');
        expected.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(), static_cast<int>(n))));
        EXPECT_EQ(base64Encode(ByteView(bytes)), expected) << n;
    }
}

TEST(Base64Test, DecodingRefusesAnythingButStrictPaddedText) {
    for (const char* text : {"Zg", "Zg=", "Zm9", "Zm9v\n", "Zm9v Yg==", " Zm9v", "Zm9v\r\n", "Zm-v", "Zm_v", "Z=g=",
                             "Zg=a", "=Zg=", "====", "Zm9v====", "Zg==Zg==", "Zm9v*A==", "Zg===", "\xC3\xA9\x41\x41"}) {
        EXPECT_FALSE(base64Decode(text)) << '"' << text << '"';
    }
    EXPECT_EQ(base64Decode(""), Bytes{});
}

}  // namespace
}  // namespace bexil
