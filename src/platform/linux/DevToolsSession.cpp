#include "platform/linux/DevToolsSession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/BrowserControl.hpp"

namespace bexil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxMessageBytes = 16u << 20;

// Only the local machine's DevTools are ever driven.
tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

std::optional<DevToolsEndpoint> DevToolsEndpoint::fromActivePortFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string portLine;
    std::string pathLine;
    if (!std::getline(in, portLine) || !std::getline(in, pathLine)) return std::nullopt;
    if (portLine.empty() || portLine.size() > 5 || portLine.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    long port = std::stol(portLine);
    if (port <= 0 || port > 65535) return std::nullopt;
    if (pathLine.rfind("/devtools/browser/", 0) != 0) return std::nullopt;
    return DevToolsEndpoint{static_cast<std::uint16_t>(port), pathLine};
}

struct DevToolsSession::Link {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> socket{io};
    beast::flat_buffer buffer;
    bool broken = false;

    // Starts one operation through `start` and runs the loop until it has
    // completed or the deadline has passed; a late operation is cancelled
    // and the link is not used again.
    template <class Start, class Socket>
    void finish(Start start, Socket& lowest, std::chrono::steady_clock::time_point deadline, const std::string& what) {
        bool done = false;
        boost::system::error_code failure;
        start([&done, &failure](boost::system::error_code error, auto&&...) {
            done = true;
            failure = error;
        });
        io.restart();
        while (!done && io.run_one_until(deadline) > 0) {}
        if (!done) {
            boost::system::error_code ignored;
            lowest.cancel(ignored);
            lowest.close(ignored);
            io.restart();
            io.run();
            broken = true;
            throw BrowserControlError("The browser did not answer " + what + " in time");
        }
        if (failure) {
            broken = true;
            throw BrowserControlError("The browser's DevTools link failed at " + what + ": " + failure.message());
        }
    }
};

DevToolsSession::DevToolsSession(const DevToolsEndpoint& endpoint, std::chrono::milliseconds timeout)
    : link_(std::make_unique<Link>()), endpoint_(endpoint), timeout_(timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto& lowest = beast::get_lowest_layer(link_->socket);
    link_->finish([&](auto done) { lowest.async_connect(loopback(endpoint_.port), std::move(done)); }, lowest, deadline,
                  "the connection");
    link_->socket.read_message_max(kMaxMessageBytes);
    const std::string host = "127.0.0.1:" + std::to_string(endpoint_.port);
    link_->finish([&](auto done) { link_->socket.async_handshake(host, endpoint_.browserPath, std::move(done)); },
                  lowest, deadline, "the handshake");
}

struct DevToolsSession::Pipes {
    int toBrowser = -1;
    int fromBrowser = -1;
    std::string received;
    bool broken = false;

    ~Pipes() {
        if (toBrowser >= 0) ::close(toBrowser);
        if (fromBrowser >= 0) ::close(fromBrowser);
    }

    // Waits for `events` on `fd` until the deadline; false when it passed.
    static bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, events, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the read or write says what went wrong
        }
    }

    [[noreturn]] void fail(const std::string& message) {
        broken = true;
        throw BrowserControlError(message);
    }
};

DevToolsSession::DevToolsSession(int toBrowser, int fromBrowser, std::chrono::milliseconds timeout)
    : pipes_(std::make_unique<Pipes>()), timeout_(timeout) {
    pipes_->toBrowser = toBrowser;
    pipes_->fromBrowser = fromBrowser;
    for (int fd : {toBrowser, fromBrowser}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

DevToolsSession::~DevToolsSession() {
    if (!link_ || link_->broken) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(link_->socket).close(ignored);
}

bool DevToolsSession::isBroken() const noexcept { return link_ ? link_->broken : pipes_->broken; }

void DevToolsSession::sendText(const std::string& text, std::chrono::steady_clock::time_point deadline,
                               const std::string& what) {
    if (link_) {
        auto& lowest = beast::get_lowest_layer(link_->socket);
        link_->socket.text(true);
        link_->finish([&](auto done) { link_->socket.async_write(asio::buffer(text), std::move(done)); }, lowest,
                      deadline, what);
        return;
    }
    // Each message ends with a NUL byte.
    std::string message = text + '\0';
    std::size_t written = 0;
    while (written < message.size()) {
        if (!Pipes::await(pipes_->toBrowser, POLLOUT, deadline)) {
            // Half a message would garble every later one.
            if (written > 0) pipes_->fail("The browser did not take " + what + " in time");
            throw BrowserControlError("The browser did not take " + what + " in time");
        }
        auto n = ::write(pipes_->toBrowser, message.data() + written, message.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            pipes_->fail("The browser's DevTools pipe failed at " + what);
        }
    }
}

std::string DevToolsSession::receiveText(std::chrono::steady_clock::time_point deadline, const std::string& what) {
    if (link_) {
        auto& lowest = beast::get_lowest_layer(link_->socket);
        link_->buffer.clear();
        link_->finish([&](auto done) { link_->socket.async_read(link_->buffer, std::move(done)); }, lowest, deadline,
                      what);
        return beast::buffers_to_string(link_->buffer.data());
    }
    auto& received = pipes_->received;
    for (;;) {
        if (auto end = received.find('\0'); end != std::string::npos) {
            std::string message = received.substr(0, end);
            received.erase(0, end + 1);
            return message;
        }
        if (received.size() > kMaxMessageBytes) pipes_->fail("The browser sent an oversized message");
        // A late answer is skipped by its id, so the pipes stay usable.
        if (!Pipes::await(pipes_->fromBrowser, POLLIN, deadline))
            throw BrowserControlError("The browser did not answer " + what + " in time");
        char chunk[65536];
        auto n = ::read(pipes_->fromBrowser, chunk, sizeof chunk);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            pipes_->fail("The browser closed its DevTools pipe");
        } else if (errno != EAGAIN && errno != EINTR) {
            pipes_->fail("The browser's DevTools pipe failed at " + what);
        }
    }
}

json::object DevToolsSession::call(const std::string& method, json::object params, const std::string& sessionId) {
    if (isBroken()) throw BrowserControlError("The browser's DevTools link is closed");
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::int64_t id = nextId_++;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    sendText(json::serialize(message), deadline, method);
    // Events of attached pages come in between; only the answer counts.
    for (;;) {
        boost::system::error_code parseError;
        auto answer = json::parse(receiveText(deadline, method), parseError);
        if (parseError || !answer.is_object()) continue;
        const auto& object = answer.get_object();
        const auto* answerId = object.if_contains("id");
        if (!answerId || !answerId->is_int64() || answerId->get_int64() != id) continue;
        if (const auto* error = object.if_contains("error"); error && error->is_object()) {
            const auto* text = error->get_object().if_contains("message");
            throw BrowserControlError(text && text->is_string() ? std::string(text->get_string())
                                                                : "The browser refused " + method);
        }
        const auto* result = object.if_contains("result");
        return result && result->is_object() ? result->get_object() : json::object{};
    }
}

json::object DevToolsSession::callOnPage(const std::string& targetId, const std::string& method, json::object params) {
    auto attached = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    const auto* session = attached.if_contains("sessionId");
    if (!session || !session->is_string()) throw BrowserControlError("The browser did not attach to the tab");
    std::string sessionId(session->get_string());
    auto result = call(method, std::move(params), sessionId);
    call("Target.detachFromTarget", {{"sessionId", sessionId}});
    return result;
}

json::value DevToolsSession::httpGet(const std::string& path) {
    if (!link_) throw BrowserControlError("The browser's DevTools pipe has no " + path);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    // A link of its own on the same loop, so the WebSocket stays as it is.
    tcp::socket socket(link_->io);
    link_->finish([&](auto done) { socket.async_connect(loopback(endpoint_.port), std::move(done)); }, socket, deadline,
                  path);
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint_.port));
    request.set(http::field::connection, "close");
    link_->finish([&](auto done) { http::async_write(socket, request, std::move(done)); }, socket, deadline, path);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxMessageBytes);
    link_->finish([&](auto done) { http::async_read(socket, buffer, parser, std::move(done)); }, socket, deadline,
                  path);
    boost::system::error_code ignored;
    socket.close(ignored);
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
        throw BrowserControlError("The browser answered " + path + " with status " +
                                  std::to_string(response.result_int()));
    }
    boost::system::error_code parseError;
    auto body = json::parse(response.body(), parseError);
    if (parseError) throw BrowserControlError("The browser's answer to " + path + " is not JSON");
    return body;
}

}  // namespace bexil
