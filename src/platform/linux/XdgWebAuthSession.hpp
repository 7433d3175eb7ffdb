#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/WebAuthSession.hpp"

namespace bexil {

// Web sign-in through the user's default browser: the sign-in page is
// opened with xdg-open, and the redirect to the callback scheme comes back
// through the scheme's registered handler (a second `bexil <url>` that
// hands the URL over), which the application passes to deliver().
class XdgWebAuthSession final : public WebAuthSession {
public:
    // `opener` is the program that opens a URL in the browser.
    explicit XdgWebAuthSession(boost::asio::any_io_executor executor, std::string opener = "xdg-open");
    ~XdgWebAuthSession() override;

    boost::asio::awaitable<WebAuthCompletion> start(std::string url, std::string callbackScheme) override;

    // Ends the waiting sign-in with `url` when its scheme is the callback
    // scheme; false when no sign-in waits for it. Safe from any thread.
    bool deliver(const std::string& url);
    // Ends the waiting sign-in as closed by the user.
    void cancel();
    bool isWaiting() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace bexil
