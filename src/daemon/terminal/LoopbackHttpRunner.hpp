#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/sessions/LoopbackRedirectGuard.hpp"
#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::terminal {

// HTTP requests the phone makes to servers on this machine's loopback
// interface: the developer views' request tool and the phone's own proxy.
// Each request gets a client of its own that keeps nothing afterwards;
// redirects are followed only within loopback.
class LoopbackHttpRunner {
public:
    struct Options {
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        // An answer travels back in one packet, which has a size limit.
        std::size_t maxBodyBytes = 512 * 1024;
        int maxRedirects = 16;
    };

    LoopbackHttpRunner(boost::asio::any_io_executor executor, Clock& clock, Options options);
    LoopbackHttpRunner(boost::asio::any_io_executor executor, Clock& clock);

    // "devtools:http_request" to its "devtools:http_response".
    boost::asio::awaitable<WSPacket> devtoolsHttpRequest(WSPacket request);
    // "proxy:request" to its "proxy:response"; nothing when a required key is
    // missing. Its log lines go to `log`.
    boost::asio::awaitable<std::optional<WSPacket>> proxyRequest(WSPacket request, LogCallback log);

    // The header fields of a "headers" value: an object whose members are
    // all text, else none at all.
    static std::vector<HttpHeader> headersFromJson(std::string_view text);
    static std::string headersToJson(const std::vector<HttpHeader>& headers);

private:
    boost::asio::awaitable<HttpResponse> send(HttpRequest request);

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    Options options_;
    LoopbackRedirectGuard guard_;
};

}  // namespace bexil::terminal
