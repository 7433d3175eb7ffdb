#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// A command made ready for running with sudo: the text to run and, apart
// from it, the password that goes only to sudo's standard input.
struct PreparedCommand {
    std::string command;
    std::optional<std::string> password;
};

// The broker of administrator passwords typed on the phone; an actor of its
// own, one per process.
class SudoPasswordManager {
public:
    using SendPacket = std::function<boost::asio::awaitable<void>(WSPacket)>;

    virtual ~SudoPasswordManager() = default;

    // How the broker sends its "sudo:request" prompts.
    virtual boost::asio::awaitable<void> setSendPacket(SendPacket sendPacket) = 0;

    // Resumes, once, the pending request whose id is the packet's id, with
    // the payload's "password" (none when absent).
    virtual boost::asio::awaitable<void> handleResponse(WSPacket packet) = 0;

    // The command prepared for sudo after asking the phone, unchanged when it
    // needs no password, or nothing when the user declined.
    virtual boost::asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command,
                                                                                  std::string workspaceFolder) = 0;

    // Checks shell output for a password prompt of that session.
    virtual boost::asio::awaitable<void> handleTerminalOutput(std::string sessionId, std::string output) = 0;
};

// Never asks: nothing is pending and commands run as given.
class NullSudoPasswordManager final : public SudoPasswordManager {
public:
    boost::asio::awaitable<void> setSendPacket(SendPacket) override { co_return; }
    boost::asio::awaitable<void> handleResponse(WSPacket) override { co_return; }
    boost::asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command, std::string) override {
        co_return PreparedCommand{std::move(command), std::nullopt};
    }
    boost::asio::awaitable<void> handleTerminalOutput(std::string, std::string) override { co_return; }
};

}  // namespace bexil
