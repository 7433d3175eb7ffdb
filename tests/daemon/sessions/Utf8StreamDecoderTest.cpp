#include "daemon/sessions/Utf8StreamDecoder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil::terminal {
namespace {

std::string decodeInPieces(const std::string& bytes, std::size_t cut) {
    Utf8StreamDecoder decoder;
    std::string out;
    decoder.decode(std::string_view(bytes).substr(0, cut), out);
    decoder.decode(std::string_view(bytes).substr(cut), out);
    decoder.finish(out);
    return out;
}

TEST(Utf8StreamDecoderTest, ACharacterSplitAcrossReadsCarriesOverWhole) {
    const std::string text = "a\xC3\xA9 \xE2\x9E\x9C \xF0\x9F\x98\x80 z";  // é ➜ 😀
    for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(decodeInPieces(text, cut), text) << cut;

    // One byte at a time.
    Utf8StreamDecoder decoder;
    std::string out;
    for (char c : text) decoder.decode(std::string_view(&c, 1), out);
    EXPECT_EQ(out, text);
    EXPECT_EQ(decoder.pendingBytes(), 0u);
}

TEST(Utf8StreamDecoderTest, BytesThatFormNoCharacterBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    std::vector<Case> cases = {
        {"ok\xFFok", "ok" + r + "ok"},
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80x", r + r + r + "x"},   // surrogate
        {"\xE2\x9Ex", r + "x"},               // cut short by ASCII
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"plain ascii text!", "plain ascii text!"},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) EXPECT_EQ(decodeInPieces(c.in, cut), c.out) << c.in;
    }
}

TEST(Utf8StreamDecoderTest, AnUnfinishedCharacterAtTheEndIsReplacedOnFinish) {
    Utf8StreamDecoder decoder;
    std::string out;
    decoder.decode("x\xE2\x9E", out);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(decoder.pendingBytes(), 2u);
    decoder.finish(out);
    EXPECT_EQ(out, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace bexil::terminal
