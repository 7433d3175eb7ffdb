#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "platform/ProcessCommand.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/TlsWsClient.hpp"
#include "support/standin/StandinRelayPeer.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// `bexil --headless` as a user runs it, for end-to-end tests: the stand-in
// backend and relay as a real process, the program in a test bundle whose
// Info.plist points at them, a signed-in account, and phones on the LAN and
// through the relay. Every folder the program keeps state in lies in the
// fixture's own temporary folder.
class HeadlessDaemon {
public:
    static constexpr const char* kAnonKey = "standin-anon-key";
    static constexpr const char* kEmail = "mac@example.test";
    static constexpr const char* kPassword = "correct-horse";

    struct Options {
        // The programs of this build (BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM).
        std::string program;
        std::string standinProgram;
        // Added to (or replacing) the daemon's environment, e.g. PATH or DISPLAY.
        EnvironmentMap environment;
        std::vector<std::string> arguments;
        // Runs the daemon as this ordinary user (the test must be root):
        // its folders are handed to the user before it starts.
        struct User {
            unsigned uid = 0;
            unsigned gid = 0;
        };
        std::optional<User> runAs = std::nullopt;
    };

    // Starts the stand-in, writes the bundle and signs the account up and
    // in; throws std::runtime_error with the stand-in's output when any of
    // that fails.
    explicit HeadlessDaemon(Options options);
    ~HeadlessDaemon();
    HeadlessDaemon(const HeadlessDaemon&) = delete;
    HeadlessDaemon& operator=(const HeadlessDaemon&) = delete;

    std::filesystem::path root() const { return root_.path(); }
    // The daemon's HOME; prepare files in it before start().
    std::filesystem::path home() const { return root_.path() / "home"; }
    EnvironmentMap environment() const;

    // Starts `bexil --headless` on an ephemeral LAN port and waits until it
    // runs; throws std::runtime_error with its standard error otherwise.
    void start();
    RunningProgram& program() { return *daemon_; }
    int pid() const { return daemon_->pid(); }
    std::uint16_t lanPort() const { return lanPort_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& machineId() const { return machineId_; }
    // The stand-in relay's address, as the phone app would be given it.
    const std::string& relayUrl() const { return relayUrl_; }

    // The phone's own session with the backend.
    const std::string& accessToken() const { return accessToken_; }
    LoopbackHttpClient backend() const { return LoopbackHttpClient(backendPort_); }
    // Rows of a table the account can read ("/rest/v1/...").
    boost::json::array rows(const std::string& target) const;
    // Every context of the account in the stand-in's context store, with
    // its messages, the newest first.
    boost::json::array contexts() const;
    // Runs `bexil` with the arguments in the same environment until it ends.
    RunningProgram::Result run(std::vector<std::string> arguments, std::string input = {}) const;

    // A phone on the LAN, connected and authenticated.
    std::unique_ptr<TlsWsClient> lanPhone();

    // A phone through the relay after its key exchange and its proof (by the
    // secret a LAN sign-in gave it, beside its access token, sealed) and the
    // daemon's: sends sealed and opens what comes back.
    class RelayPhone {
    public:
        void send(const WSPacket& packet);
        // The next opened packet with that action, skipping others; fails
        // the test when anything arrives unsealed.
        std::optional<WSPacket> waitFor(WSAction action,
                                        std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));
        // Opened packets until one with the id arrives (that one last).
        std::vector<WSPacket> untilAnswer(const std::string& id,
                                          std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));
        StandinRelayPeer& peer() { return *peer_; }
        const E2ECrypto& key() const { return key_; }

    private:
        friend class HeadlessDaemon;
        std::optional<WSPacket> next(std::chrono::milliseconds timeout);
        std::unique_ptr<StandinRelayPeer> peer_;
        E2ECrypto key_;
    };
    std::unique_ptr<RelayPhone> relayPhone();

    // Standard error of the daemon and of the stand-in, for failure messages.
    std::string logs() const;

private:
    Options options_;
    TempFolder root_{"bexil-headless"};
    std::unique_ptr<RunningProgram> standin_;
    std::unique_ptr<RunningProgram> daemon_;
    std::uint16_t backendPort_ = 0;
    std::string relayUrl_;
    std::uint16_t lanPort_ = 0;
    std::string fingerprint_;
    std::string machineId_;
    std::string accessToken_;
};

// The next packet with that action from a LAN phone, skipping others.
std::optional<WSPacket> readAction(TlsWsClient& phone, WSAction action,
                                   std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));

// Sends the packet and returns the answer with the same id, skipping others.
std::optional<WSPacket> request(TlsWsClient& phone, const WSPacket& packet,
                                std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));

}  // namespace bexil::testing
