/*
 * Checks the helpers behind a web sign-in sheet: nonce generation, SHA-256 hashing, the choice of
 * window to present from, and the mapping of a sheet's completion to a URL or an exception. The
 * first three are plain calls with fixed inputs. The last drives a coroutine on a local io_context
 * against a scripted sheet, whose queued completions are used up in the order they were pushed.
 */
#include "shared/account/MacAuthPresenter.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shared/util/DomainError.hpp"
#include "support/RunAwaitable.hpp"
#include "support/ScriptedWebAuthSession.hpp"

namespace bexil {
namespace {

using testing::runAwaitable;
using testing::ScriptedWebAuthSession;

TEST(MacAuthPresenterTest, NonceMapsEachByteOntoTheAlphabet) {
    EXPECT_EQ(kNonceAlphabet.size(), 64u);
    EXPECT_EQ(kNonceAlphabet.find('W'), std::string_view::npos);
    // The expected text follows from each byte modulo 64: 64 wraps to 0 and gives '0', 255 wraps
    // to 63 and gives '_'. Ten digits come first, so 10 is 'A'.
    std::vector<std::uint8_t> bytes = {0, 63, 64, 255, 10, 35};
    auto source = [&](std::uint8_t* out, std::size_t n) {
        EXPECT_EQ(n, bytes.size());
        std::copy(bytes.begin(), bytes.end(), out);
        return true;
    };
    EXPECT_EQ(randomNonce(bytes.size(), source), "0_0_Aa");  // 35 is past the 25 capitals
    // A source that reports failure yields an empty string, so callers must check for it.
    EXPECT_EQ(randomNonce(32, [](std::uint8_t*, std::size_t) { return false; }), "");
    for (int i = 0; i < 20; ++i) {
        auto nonce = randomNonce(32);
        EXPECT_EQ(nonce.size(), 32u);
        EXPECT_EQ(nonce.find_first_not_of(kNonceAlphabet), std::string::npos);
    }
    EXPECT_DEATH(randomNonce(0), "");
}

TEST(MacAuthPresenterTest, Sha256HexIsLowerCaseAndSixtyFourDigits) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Hashing "a", nothing and "bc" in turn must equal hashing "abc" at once, so the empty view
    // may not disturb the running state. The first and last bytes are compared with the digest
    // above.
    hashDataIntoSHA256(asBytes("a"), *ctx);
    hashDataIntoSHA256(ByteView(), *ctx);
    hashDataIntoSHA256(asBytes("bc"), *ctx);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

TEST(MacAuthPresenterTest, AnchorPrefersTheKeyWindowThenAVisibleOne) {
    using W = PresentationWindow;
    // A key window wins even when it is not visible and a visible one precedes it. With neither,
    // index 0 is used, and only an empty list gives no anchor.
    EXPECT_EQ(MacAuthPresenter::presentationAnchor({W{false, true}, W{true, false}}), 1u);
    EXPECT_EQ(MacAuthPresenter::presentationAnchor({W{false, false}, W{false, true}}), 1u);
    EXPECT_EQ(MacAuthPresenter::presentationAnchor({W{false, false}, W{false, false}}), 0u);
    EXPECT_EQ(MacAuthPresenter::presentationAnchor({}), std::nullopt);
}

TEST(MacAuthPresenterTest, SheetYieldsTheUrlEvenWithAnErrorAndOtherwiseFails) {
    boost::asio::io_context io;
    ScriptedWebAuthSession sheet;
    auto someError = std::make_exception_ptr(DomainError("X", 7, "broken"));
    sheet.push(WebAuthCompletion{"com.bexil.macos://login-callback?code=1", someError});
    sheet.push(WebAuthCompletion{std::nullopt, someError});
    // Neither URL nor error counts as a cancellation and becomes the AuthManager error checked
    // last.
    sheet.push(WebAuthCompletion{});

    EXPECT_EQ(runAwaitable(io, MacAuthPresenter::present(sheet, "https://a/", "signInWithGitHub()")),
              "com.bexil.macos://login-callback?code=1");
    EXPECT_EQ(sheet.started[0].scheme, "com.bexil.macos");
    try {
        runAwaitable(io, MacAuthPresenter::present(sheet, "https://a/", "signInWithGitHub()"));
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_TRUE(e.is("X", 7));
    }
    try {
        runAwaitable(io, MacAuthPresenter::present(sheet, "https://a/", "signInWithGitHub()"));
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_TRUE(e.is("AuthManager", -1));
        EXPECT_STREQ(e.what(), "OAuth cancelled");
    }
}

}  // namespace
}  // namespace bexil
