#include "daemon/terminal/LoopbackHttpRunner.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/BeastHttpClient.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

const char* kTooLarge = "The server's answer is too large.";

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<boost::urls::url> parseUrl(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
}

// The packet as it would travel, within the limit of one packet.
bool fitsInPacket(const WSPacket& packet) {
    return static_cast<std::int64_t>(packet.encode().size()) <= WSPacket::kMaxBytes;
}

}  // namespace

LoopbackHttpRunner::LoopbackHttpRunner(asio::any_io_executor executor, Clock& clock, Options options)
    : executor_(std::move(executor)), clock_(clock), options_(options) {}

LoopbackHttpRunner::LoopbackHttpRunner(asio::any_io_executor executor, Clock& clock)
    : LoopbackHttpRunner(std::move(executor), clock, Options{}) {}

std::vector<HttpHeader> LoopbackHttpRunner::headersFromJson(std::string_view text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) return {};
    auto map = json::stringMapOf(value);
    if (!map) return {};
    std::vector<HttpHeader> headers;
    for (auto& [name, v] : *map) headers.push_back({name, v});
    return headers;
}

std::string LoopbackHttpRunner::headersToJson(const std::vector<HttpHeader>& headers) {
    boost::json::object object;
    for (const auto& h : headers) object[h.name] = h.value;  // a later field of the same name wins
    return boost::json::serialize(object);
}

asio::awaitable<HttpResponse> LoopbackHttpRunner::send(HttpRequest request) {
    BeastHttpClient::Options clientOptions;
    clientOptions.maxIdlePerHost = 1;
    clientOptions.maxBodyBytes = options_.maxBodyBytes;
    // Nothing is shared between requests: no kept connection, no cookie.
    BeastHttpClient client(executor_, clientOptions);
    for (int hop = 0;; ++hop) {
        HttpRequest wire = request;
        // 0.0.0.0 is this machine; the connection goes to 127.0.0.1 and the
        // server still sees the host it was asked for.
        if (wire.url.host() == "0.0.0.0") {
            wire.headers.push_back({"Host", std::string(wire.url.encoded_host_and_port())});
            wire.url.set_host_ipv4(boost::urls::ipv4_address::loopback());
        }
        auto sent = client.send(std::move(wire));
        HttpResponse response = co_await std::move(sent);
        if (!isRedirect(response.status) || hop >= options_.maxRedirects) co_return response;
        auto location = response.header("Location");
        if (!location) co_return response;
        auto next = guard_.willPerformHTTPRedirection(request.url, *location);
        if (!next) co_return response;
        request.url = *next;
        // A redirect other than 307 and 308 asks again with GET and no body.
        if (response.status != 307 && response.status != 308 && request.method != "HEAD" &&
            (response.status == 303 || request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
    }
}

asio::awaitable<WSPacket> LoopbackHttpRunner::devtoolsHttpRequest(WSPacket request) {
    auto answer = [&](WSPacket::Payload payload) { return WSPacket(WSAction::httpResponse, payload, request.id()); };
    auto urlText = request.value("url");
    auto url = urlText ? parseUrl(*urlText) : std::nullopt;
    if (!url) co_return answer({{"error", "Invalid URL"}});
    if (!guard_.allowsUrl(*url)) co_return answer({{"error", "Only localhost requests are allowed"}});

    HttpRequest http;
    http.url = *url;
    http.method = request.value("method") ? upper(*request.value("method")) : "GET";
    http.timeout = options_.timeout;
    if (auto headers = request.value("headers")) http.headers = headersFromJson(*headers);
    if (http.method == "POST")
        if (auto body = request.value("body")) http.body = std::string(*body);

    auto started = clock_.now();
    auto sending = outcomeOf([&] { return send(std::move(http)); });
    auto sent = co_await std::move(sending);
    if (sent.failure) co_return answer({{"error", *sent.failure}});
    auto& response = *sent.value;

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
    std::string body = isValidUtf8(response.body) ? std::move(response.body)
                                                  : "(binary data, " + std::to_string(response.body.size()) + " bytes)";
    WSPacket reply = answer({{"status_code", std::to_string(response.status)},
                             {"headers", headersToJson(response.headers)},
                             {"body", std::move(body)},
                             {"duration", std::to_string(elapsed)}});
    if (!fitsInPacket(reply)) co_return answer({{"error", kTooLarge}});
    co_return reply;
}

asio::awaitable<std::optional<WSPacket>> LoopbackHttpRunner::proxyRequest(WSPacket request, LogCallback log) {
    auto urlText = request.value("url");
    auto method = request.value("method");
    auto requestId = request.value("requestId");
    if (!urlText || !method || !requestId) {
        log("proxyRequest: missing fields");
        co_return std::nullopt;
    }
    log("proxyRequest: " + std::string(*method) + " " + std::string(urlText->substr(0, urlText->find_first_of("?#"))));
    const std::string id(*requestId);
    auto failure = [&](std::string error) {
        return WSPacket(WSAction::proxyResponse,
                        WSPacket::Payload{{"requestId", id}, {"status", "0"}, {"error", std::move(error)}},
                        request.id());
    };
    auto url = parseUrl(*urlText);
    if (!url) co_return failure("Invalid URL");
    if (!guard_.allowsUrl(*url)) {
        std::string host = url->has_authority() ? std::string(url->host()) : "nil";
        log("proxyRequest: blocked non-loopback host '" + host + "'");
        co_return failure("Proxy only allows localhost requests");
    }

    HttpRequest http;
    http.url = *url;
    http.method = std::string(*method);
    http.timeout = options_.timeout;
    if (auto headers = request.value("headers")) http.headers = headersFromJson(*headers);
    if (auto body = request.value("body"); body && !body->empty())
        if (auto bytes = base64Decode(*body)) http.body.assign(bytes->begin(), bytes->end());

    auto sending = outcomeOf([&] { return send(std::move(http)); });
    auto sent = co_await std::move(sending);
    if (sent.failure) co_return failure(*sent.failure);
    auto& response = *sent.value;

    log("proxyRequest: response " + std::to_string(response.status) + ", body " +
        std::to_string(response.body.size() / 1024) + "KB");
    WSPacket reply(WSAction::proxyResponse,
                   WSPacket::Payload{{"requestId", id},
                                     {"status", std::to_string(response.status)},
                                     {"headers", headersToJson(response.headers)},
                                     {"body", base64Encode(std::string_view(response.body))}},
                   request.id());
    if (!fitsInPacket(reply)) co_return failure(kTooLarge);
    co_return reply;
}

}  // namespace bexil::terminal
