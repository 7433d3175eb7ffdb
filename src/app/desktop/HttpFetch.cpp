#include "app/desktop/HttpFetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace bexil::desktop {

UpdateChecker::Fetch makeHttpFetch(HttpClient& http, boost::asio::any_io_executor executor, UiPost post) {
    return [&http, executor, post](HttpRequest request, std::function<void(std::optional<HttpResponse>)> done) {
        boost::asio::co_spawn(
            executor,
            [&http, request = std::move(request), post,
             done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
                std::optional<HttpResponse> answer;
                try {
                    auto response = co_await http.send(std::move(request));
                    answer = std::move(response);
                } catch (const std::exception&) {
                    // No answer: the caller treats it as a failed request.
                }
                post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
            },
            boost::asio::detached);
    };
}

}  // namespace bexil::desktop
