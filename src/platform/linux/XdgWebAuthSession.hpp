#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/WebAuthSession.hpp"

namespace bexil {

// Web sign-in through the user's default browser: the sign-in page is
// opened with xdg-open through a private page that leads on to it (so the
// address stays off the browser's command line), and the redirect to the callback scheme comes back
// through the scheme's registered handler (a second `bexil <url>` that
// hands the URL over), which the application passes to deliver().
class XdgWebAuthSession final : public BrowserWebAuthSession {
public:
    // `opener` is the program that opens a URL in the browser.
    explicit XdgWebAuthSession(boost::asio::any_io_executor executor, std::string opener = "xdg-open");
    ~XdgWebAuthSession() override;

    boost::asio::awaitable<WebAuthCompletion> start(std::string url, std::string callbackScheme) override;

    bool deliver(const std::string& url) override;
    void cancel() override;
    bool isWaiting() const override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace bexil
