#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace bexil {

// The error domain of the web sign-in presentation; kWebAuthCanceledLogin
// means the user closed it without finishing.
inline constexpr std::string_view kWebAuthErrorDomain = "WebAuthenticationSession";
inline constexpr int kWebAuthCanceledLogin = 1;
inline constexpr int kWebAuthPresentationFailed = 2;

// How a web sign-in ended, exactly as the platform reports it: a callback
// URL, an error (a DomainError), both, or neither.
struct WebAuthCompletion {
    std::optional<std::string> callbackUrl;
    std::exception_ptr error;
};

// Presents a provider's sign-in page to the user in a browser and waits,
// without a time limit, until the page redirects to a URL of the callback
// scheme or the sign-in is abandoned.
class WebAuthSession {
public:
    virtual ~WebAuthSession() = default;
    virtual boost::asio::awaitable<WebAuthCompletion> start(std::string url, std::string callbackScheme) = 0;
};

// A web sign-in whose callback comes back from outside the session (the
// desktop hands the redirect URL to the program, which delivers it).
class BrowserWebAuthSession : public WebAuthSession {
public:
    // Ends the waiting sign-in with `url` when its scheme is the callback
    // scheme; false when no sign-in waits for it. Safe from any thread.
    virtual bool deliver(const std::string& url) = 0;
    // Ends the waiting sign-in as closed by the user.
    virtual void cancel() = 0;
    virtual bool isWaiting() const = 0;
};

}  // namespace bexil
