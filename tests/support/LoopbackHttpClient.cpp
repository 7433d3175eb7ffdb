#include "support/LoopbackHttpClient.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace bexil::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace

std::string HttpReply::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

boost::json::value HttpReply::json() const { return boost::json::parse(body); }

LoopbackHttpClient::LoopbackHttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

HttpReply LoopbackHttpClient::send(std::string_view method, std::string_view target, const Headers& headers,
                                   std::string_view body) const {
    asio::io_context io;
    HttpReply reply;
    auto exchange = [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(io);
        stream.expires_after(timeout_);
        auto tuple = asio::as_tuple(asio::use_awaitable);
        auto [connectError] =
            co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), tuple);
        if (connectError) co_return;
        http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::user_agent, "bexil-tests");
        for (auto& [name, value] : headers) request.set(name, value);
        request.body() = std::string(body);
        request.keep_alive(false);
        request.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, request, tuple);
        if (writeError) co_return;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        if (method == "HEAD") parser.skip(true);
        auto [readError, read] = co_await http::async_read(stream, buffer, parser, tuple);
        if (readError) co_return;
        auto& response = parser.get();
        reply.status = static_cast<int>(response.result_int());
        for (auto& field : response) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            reply.headers[name] = std::string(field.value());
        }
        reply.body = response.body();
    };
    asio::co_spawn(io, exchange(), asio::detached);
    io.run();
    return reply;
}

}  // namespace bexil::testing
