/*
 * Listens on the user's hand-off socket and routes each URL that arrives: first to a waiting web
 * sign-in, otherwise to the account's link handling. The result has three forms: a running server,
 * `alreadyRunning`, or neither when hand-off is unavailable.
 */
#include "app/UrlHandoffListener.hpp"

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace bexil {
namespace asio = boost::asio;

namespace {

// A link nobody asked for is refused; the line says so where no window does.
asio::awaitable<void> openHandedOffUrl(Application& app, std::string url) {
    co_await app.auth().handleOpenURL(std::move(url));
    if (const auto& error = app.auth().errorMessage()) std::cerr << "Sign-in link not taken: " << *error << std::endl;
}

}  // namespace

UrlHandoffListener listenForHandedOffUrls(Application& app, std::function<void()> showWindows) {
    UrlHandoffListener listener;
    auto socket = defaultHandoffSocketPath();
    if (!socket) return listener;
    listener.server =
        std::make_unique<UrlHandoffServer>(app.runtime().mainExecutor(), *socket, [&app](std::string url) {
            // The URL is moved into the coroutine only after `deliver` has declined it.
            if (app.webAuth().deliver(url)) return;
            asio::co_spawn(app.runtime().mainExecutor(), openHandedOffUrl(app, std::move(url)), asio::detached);
        });
    // Set before start(), so the first request already finds its handler.
    if (showWindows) listener.server->onShowRequest(std::move(showWindows));
    try {
        // False means another instance listens; an exception leaves `alreadyRunning` false, so the
        // program carries on.
        if (!listener.server->start()) {
            listener.server.reset();
            listener.alreadyRunning = true;
        }
    } catch (const std::exception& e) {
        std::cerr << "No sign-in link hand-off: " << e.what() << std::endl;
        listener.server.reset();
    }
    return listener;
}

}  // namespace bexil
