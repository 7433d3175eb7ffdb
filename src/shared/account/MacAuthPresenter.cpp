#include "shared/account/MacAuthPresenter.hpp"

#include <cstdlib>

#include <openssl/rand.h>

#include "shared/util/DomainError.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil {

bool systemRandomBytes(std::uint8_t* buffer, std::size_t length) {
    return RAND_bytes(buffer, static_cast<int>(length)) == 1;
}

std::string randomNonce(std::size_t length, const RandomBytesSource& random) {
    if (length < 1) std::abort();
    std::vector<std::uint8_t> bytes(length);
    if (!random(bytes.data(), bytes.size())) return {};
    std::string nonce;
    nonce.reserve(length);
    for (auto b : bytes) nonce.push_back(kNonceAlphabet[b % kNonceAlphabet.size()]);
    return nonce;
}

std::string sha256Hex(std::string_view text) { return hexLower(sha256(asBytes(text))); }

void hashDataIntoSHA256(ByteView data, EVP_MD_CTX& hasher) {
    if (!data.empty()) EVP_DigestUpdate(&hasher, data.data(), data.size());
}

std::optional<std::size_t> MacAuthPresenter::presentationAnchor(const std::vector<PresentationWindow>& windows) {
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (windows[i].isKey) return i;
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (windows[i].isVisible) return i;
    if (!windows.empty()) return 0;
    return std::nullopt;
}

boost::asio::awaitable<std::string> MacAuthPresenter::present(WebAuthSession& session, std::string url,
                                                              std::string_view /*label*/) {
    auto completion = co_await session.start(std::move(url), std::string(kCallbackScheme));
    if (completion.callbackUrl) co_return *completion.callbackUrl;
    if (completion.error) std::rethrow_exception(completion.error);
    throw DomainError("AuthManager", -1, "OAuth cancelled");
}

}  // namespace bexil
