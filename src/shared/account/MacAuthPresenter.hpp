#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <openssl/evp.h>

#include "platform/WebAuthSession.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

// The 64 nonce characters: digits, capitals without "W", small letters, "-._".
inline constexpr std::string_view kNonceAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._";

// Fills a buffer with secure random bytes; false when the source fails.
using RandomBytesSource = std::function<bool(std::uint8_t* buffer, std::size_t length)>;
bool systemRandomBytes(std::uint8_t* buffer, std::size_t length);

// `length` characters, each byte of the random source mapped to the
// alphabet character at byte mod 64; the empty text when the source fails.
// A length below 1 is a programming error and stops the program.
std::string randomNonce(std::size_t length, const RandomBytesSource& random = systemRandomBytes);

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// Feeds every byte of `data` into a running SHA-256 digest in one update.
void hashDataIntoSHA256(ByteView data, EVP_MD_CTX& hasher);

// What the web sign-in sheet attaches to, from the application's windows.
struct PresentationWindow {
    bool isKey = false;
    bool isVisible = false;
};

// The web sign-in presentation, shared by both web sign-ins.
class MacAuthPresenter {
public:
    // The callback scheme of "com.bexil.macos://login-callback".
    static constexpr std::string_view kCallbackScheme = "com.bexil.macos";

    // The anchor among `windows` (in the application's window order): the key
    // window, else the first visible one, else the first; nothing when there
    // are no windows (a new window is made for the purpose).
    static std::optional<std::size_t> presentationAnchor(const std::vector<PresentationWindow>& windows);

    // Opens the sheet on `url` and waits for it without a time limit. A
    // callback URL wins even when an error came with it; else the sheet's
    // error is rethrown unchanged; with neither, DomainError("AuthManager",
    // -1, "OAuth cancelled"). `label` names the waiting operation.
    static boost::asio::awaitable<std::string> present(WebAuthSession& session, std::string url,
                                                       std::string_view label);
};

}  // namespace bexil
