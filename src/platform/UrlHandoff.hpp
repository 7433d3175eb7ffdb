#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace bexil {

// The running instance's end of the URL hand-off: a Unix socket that only
// this user can reach (0600, in a 0700 folder), accepting from peers of the
// same user only. Each connection carries one line, a URL or the request to
// show the program's windows, answered "ok" when taken.
class UrlHandoffServer {
public:
    using Handler = std::function<void(std::string url)>;

    // `handler` runs on `executor` for every URL handed over.
    UrlHandoffServer(boost::asio::any_io_executor executor, std::filesystem::path socketPath, Handler handler);
    ~UrlHandoffServer();
    UrlHandoffServer(const UrlHandoffServer&) = delete;
    UrlHandoffServer& operator=(const UrlHandoffServer&) = delete;

    // Starts listening. False when another instance already listens on the
    // path; a socket left behind by a dead instance is replaced. Throws
    // std::runtime_error when the socket cannot be set up.
    bool start();
    void stop();

    // Runs on the executor for each request to show the windows; set before
    // start(). Without
    // one such requests go unanswered: the asking instance then knows that
    // nothing here can show them.
    void onShowRequest(std::function<void()> handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "$XDG_RUNTIME_DIR/Bexil/url-handoff.sock"; nothing without a runtime folder.
std::optional<std::filesystem::path> defaultHandoffSocketPath(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

// The second instance's end: hands `url` to the instance listening on
// `socketPath` and waits for its answer. True when it took the URL.
// Blocking, bounded by `timeout`.
bool handOffUrl(const std::filesystem::path& socketPath, std::string_view url,
                std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The second instance's end of a plain start: asks the instance listening on
// `socketPath` to bring its windows forward. True when it will. Blocking,
// bounded by `timeout`.
bool askToShowWindows(const std::filesystem::path& socketPath,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The line that asks for the windows; no URL reads so.
inline constexpr std::string_view kShowWindowsRequest = "show-windows";

// Longest URL the hand-off carries.
inline constexpr std::size_t kMaxHandoffUrlBytes = 16 * 1024;

}  // namespace bexil
