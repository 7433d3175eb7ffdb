#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/WebAuthSession.hpp"

namespace bexil::testing {

// A web sign-in whose endings the test scripts in advance: each start()
// takes the next completion (or computes it from the start URL) and
// records the URL and scheme it was started with.
class ScriptedWebAuthSession final : public WebAuthSession {
public:
    using Script = std::function<boost::asio::awaitable<WebAuthCompletion>(const std::string& url)>;

    void push(WebAuthCompletion completion) {
        scripts_.push_back(
            [completion](const std::string&) -> boost::asio::awaitable<WebAuthCompletion> { co_return completion; });
    }
    void push(Script script) { scripts_.push_back(std::move(script)); }

    boost::asio::awaitable<WebAuthCompletion> start(std::string url, std::string callbackScheme) override {
        started.push_back({url, callbackScheme});
        if (scripts_.empty()) co_return WebAuthCompletion{};
        auto script = std::move(scripts_.front());
        scripts_.pop_front();
        co_return co_await script(url);
    }

    struct Start {
        std::string url;
        std::string scheme;
    };
    std::vector<Start> started;

private:
    std::deque<Script> scripts_;
};

}  // namespace bexil::testing
