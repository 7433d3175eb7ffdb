#pragma once

#include <boost/asio/awaitable.hpp>

namespace bexil::orchestration {

// The transcript watcher that syncs agent sessions to the context store.
class SessionFileWatcher {
public:
    virtual ~SessionFileWatcher() = default;

    // Starts the polling when not running already; otherwise does nothing.
    virtual boost::asio::awaitable<void> start() = 0;
};

// Watches nothing.
class NullSessionFileWatcher final : public SessionFileWatcher {
public:
    boost::asio::awaitable<void> start() override { co_return; }
};

}  // namespace bexil::orchestration
