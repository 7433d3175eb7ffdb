#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/HttpClient.hpp"

namespace bexil {

// HTTP/1.1 over Beast; https through OpenSSL with the system's trust store
// and host-name verification. Idle connections are kept per host and reused,
// so a run of requests to one backend pays for one handshake.
class BeastHttpClient final : public HttpClient {
public:
    struct Options {
        std::size_t maxIdlePerHost = 8;
        // A connection idle this long is closed rather than reused.
        std::chrono::seconds idleTimeout{30};
        std::uint64_t maxBodyBytes = 64ull << 20;
        // PEM trust anchors added to the system store (a test's own CA).
        std::optional<std::string> extraTrustedPem;
    };

    explicit BeastHttpClient(boost::asio::any_io_executor executor);
    BeastHttpClient(boost::asio::any_io_executor executor, Options options);
    ~BeastHttpClient() override;
    BeastHttpClient(const BeastHttpClient&) = delete;
    BeastHttpClient& operator=(const BeastHttpClient&) = delete;

    boost::asio::awaitable<HttpResponse> send(HttpRequest request) override;

    std::size_t idleConnectionCount() const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace bexil
