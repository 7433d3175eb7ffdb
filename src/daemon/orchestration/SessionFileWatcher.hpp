#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace bexil::orchestration {

// The transcript watcher that syncs agent sessions to the context store.
class SessionFileWatcher {
public:
    virtual ~SessionFileWatcher() = default;

    // Starts the polling when not running already; otherwise does nothing.
    virtual boost::asio::awaitable<void> start() = 0;

    // Lines of this Claude CLI session id are skipped from now on: the
    // daemon syncs that session itself. Returns at once.
    virtual void addManagedSession(std::string cliSessionId) = 0;

    // Ends the polling until the next start; the daemon calls it when it
    // stops. Returns at once.
    virtual void stop() = 0;
};

// Watches nothing.
class NullSessionFileWatcher final : public SessionFileWatcher {
public:
    boost::asio::awaitable<void> start() override { co_return; }
    void addManagedSession(std::string) override {}
    void stop() override {}
};

}  // namespace bexil::orchestration
