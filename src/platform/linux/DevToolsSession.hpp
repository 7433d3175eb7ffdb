#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace bexil {

// Where a running Chromium listens for its DevTools protocol: the port on
// 127.0.0.1 and the path of the browser's own WebSocket target.
struct DevToolsEndpoint {
    std::uint16_t port = 0;
    std::string browserPath;

    // The endpoint a Chromium wrote to the "DevToolsActivePort" file of its
    // profile; none when the file is missing or does not read that way.
    static std::optional<DevToolsEndpoint> fromActivePortFile(const std::filesystem::path& file);
};

// One link to a Chromium's browser target: a WebSocket on loopback, or the
// pair of pipes of a browser started with "--remote-debugging-pipe", which
// carry NUL-terminated messages and which no other process can reach.
// Every call blocks until the browser has answered or the time-out has run
// out. Not thread-safe: one caller at a time.
class DevToolsSession {
public:
    // Connects; throws BrowserControlError when nothing answers in time.
    DevToolsSession(const DevToolsEndpoint& endpoint, std::chrono::milliseconds timeout);
    // Talks over the pipes: `toBrowser` is the browser's descriptor 3,
    // `fromBrowser` its descriptor 4. The session closes both.
    DevToolsSession(int toBrowser, int fromBrowser, std::chrono::milliseconds timeout);
    ~DevToolsSession();
    DevToolsSession(const DevToolsSession&) = delete;
    DevToolsSession& operator=(const DevToolsSession&) = delete;

    // One protocol command on the browser target, or on an attached page
    // when `sessionId` is given; the command's result. Throws
    // BrowserControlError on an error answer, a time-out or a lost link.
    boost::json::object call(const std::string& method, boost::json::object params = {},
                             const std::string& sessionId = {});
    // Attaches to the page target, runs one command there and detaches.
    boost::json::object callOnPage(const std::string& targetId, const std::string& method,
                                   boost::json::object params = {});
    // The body of a GET on the endpoint's HTTP side ("/json/list", …),
    // parsed as JSON. Throws BrowserControlError, also over the pipes,
    // which have no HTTP side.
    boost::json::value httpGet(const std::string& path);
    bool hasHttpSide() const noexcept { return link_ != nullptr; }
    // The link has failed or the browser has gone: calls throw.
    bool isBroken() const noexcept;

private:
    struct Link;
    struct Pipes;
    void sendText(const std::string& text, std::chrono::steady_clock::time_point deadline, const std::string& what);
    std::string receiveText(std::chrono::steady_clock::time_point deadline, const std::string& what);

    std::unique_ptr<Link> link_;
    std::unique_ptr<Pipes> pipes_;
    DevToolsEndpoint endpoint_;
    std::chrono::milliseconds timeout_;
    std::int64_t nextId_ = 1;
};

}  // namespace bexil
