#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/sessions/TerminalSession.hpp"

namespace bexil::terminal {

// The one place the daemon keeps its long-lived sessions by id: phone
// terminals, dev-server shells and workspace shells. The agent sessions
// have a registry of their own (agents/AgentSessionRegistry).
// Every access runs on the registry's own strand, one at a time; callers
// co_await an operation and continue on their own executor.
class ShellSessionRegistry {
public:
    // Shells running at once, the phone's, the dev servers' and the
    // workspaces' together: each holds a terminal and its descriptors.
    static constexpr std::size_t kMaxShells = 64;

    ShellSessionRegistry(boost::asio::any_io_executor executor, TerminalSession::Services services);
    // The shells end with the daemon, and so does everything they started.
    ~ShellSessionRegistry();
    ShellSessionRegistry(const ShellSessionRegistry&) = delete;
    ShellSessionRegistry& operator=(const ShellSessionRegistry&) = delete;

    boost::asio::strand<boost::asio::any_io_executor> executor() const { return strand_; }

    // Starts a shell and registers it under `id` (throws LaunchError, also
    // when kMaxShells run already).
    boost::asio::awaitable<std::shared_ptr<TerminalSession>> create(std::string id,
                                                                    std::optional<std::string> workingDirectory);
    // Registers a session; a session it replaces ends once nobody else
    // holds it.
    boost::asio::awaitable<void> insert(std::string id, std::shared_ptr<TerminalSession> session);
    boost::asio::awaitable<std::shared_ptr<TerminalSession>> find(std::string id);
    // Ends the session's shell and forgets it; false when the id is unknown.
    boost::asio::awaitable<bool> remove(std::string id);

    // Runs `action` on the registry's strand with the session under `id`;
    // false, without calling it, when there is none.
    boost::asio::awaitable<bool> withSession(std::string id, std::function<void(TerminalSession&)> action);
    // The same with the session whose shell is the first of `pids`.
    boost::asio::awaitable<bool> withShellAmong(std::vector<int> pids, std::function<void(TerminalSession&)> action);
    boost::asio::awaitable<bool> send(std::string id, std::string text,
                                      std::optional<std::string> privateInput = std::nullopt);
    boost::asio::awaitable<bool> writeRawInput(std::string id, std::string bytes);
    boost::asio::awaitable<bool> interrupt(std::string id);
    boost::asio::awaitable<std::size_t> sessionCount();
    boost::asio::awaitable<std::vector<std::string>> sessionIds();

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    TerminalSession::Services services_;
    std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
};

}  // namespace bexil::terminal
