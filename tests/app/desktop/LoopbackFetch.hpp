#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/desktop/HttpFetch.hpp"
#include "platform/BeastHttpClient.hpp"
#include "app/desktop/OffscreenApp.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// Sends the windows' requests to the stand-in on loopback: a real HTTP
// client on its own thread, answers delivered to the Qt thread. The
// stand-in speaks plain HTTP, so https URLs on 127.0.0.1 go to it as http.
class LoopbackFetch {
public:
    LoopbackFetch() : work_(io_.get_executor()), http_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~LoopbackFetch() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    desktop::UpdateChecker::Fetch fetch() {
        auto inner = desktop::makeHttpFetch(http_, io_.get_executor(), desktop::qtUiPost());
        return [inner, this](HttpRequest request, std::function<void(std::optional<HttpResponse>)> done) {
            ++requests;
            if (request.url.scheme() == "https" && request.url.host() == "127.0.0.1") request.url.set_scheme("http");
            inner(std::move(request), std::move(done));
        };
    }
    int requests = 0;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    BeastHttpClient http_;
    std::thread thread_;
};

// Runs the Qt event loop until `done` holds or 10 s pass.
inline bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(std::chrono::seconds(10));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace bexil::testing
