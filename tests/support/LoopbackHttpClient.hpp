#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Eventually.hpp"

namespace bexil::testing {

struct HttpReply {
    int status = 0;                              // 0: no answer (connection closed or timed out)
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(std::string_view name) const;
    // The body as JSON; throws when it is not JSON.
    boost::json::value json() const;
};

// A plain HTTP/1.1 client for loopback test servers: one connection per
// request, a bounded wait.
class LoopbackHttpClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit LoopbackHttpClient(std::uint16_t port,
                                std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));

    HttpReply send(std::string_view method, std::string_view target, const Headers& headers = {},
                   std::string_view body = {}) const;

private:
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
};

}  // namespace bexil::testing
