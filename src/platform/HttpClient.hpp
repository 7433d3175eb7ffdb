#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

namespace bexil {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    boost::urls::url url;
    std::vector<HttpHeader> headers;
    std::string body;
    // The whole exchange (connect, send, answer) must finish within it.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Told on the client's thread, as the answer's body arrives, how many of
    // its bytes came and how many it announced (0 when it names no length).
    std::function<void(std::uint64_t received, std::uint64_t total)> onProgress;
    // Only the status line and headers are read: the body, however long or
    // endless, is never read nor kept, and the connection is closed once
    // they came. For a caller that decides on the status alone.
    bool headOnly = false;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name, compared without letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no HTTP answer: refused before sending, unreachable
// host, time-out, TLS failure or a broken connection.
class HttpError : public std::runtime_error {
public:
    enum class Kind { invalidRequest, cannotConnect, timedOut, tls, connectionLost, badResponse };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// HTTP(S) requests. Any status the server answers is a response; only a
// missing answer is an HttpError. Safe to use from any thread.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual boost::asio::awaitable<HttpResponse> send(HttpRequest request) = 0;
};

// Checks what the standard safe form asks of every outgoing request: http or
// https only, plain http to loopback hosts only, the method an HTTP token,
// header names tokens, no CR or LF in header values. Throws
// HttpError(invalidRequest).
void validateHttpRequest(const HttpRequest& request);

// "localhost" or a loopback address literal.
bool isLoopbackHost(std::string_view host);

}  // namespace bexil
