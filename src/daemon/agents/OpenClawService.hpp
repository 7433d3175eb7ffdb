#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::agents {

// The client of the OpenClaw agent gateway, an outside program that serves
// OpenAI-style chat completions on loopback: whether it is installed, its
// health, starting it, and one streamed chat turn at a time.
//
// An actor: its coroutines run on the executor they are spawned on, which is
// the service's strand; it speaks only to 127.0.0.1.
class OpenClawService {
public:
    static constexpr std::uint16_t kDefaultGatewayPort = 18789;
    static constexpr Clock::Duration kStartWait = std::chrono::seconds(2);
    // A request that gets no byte for this long has failed.
    static constexpr Clock::Duration kRequestTimeout = std::chrono::seconds(60);

    class OpenClawError : public std::runtime_error {
    public:
        enum class Kind { gatewayStartFailed, requestFailed, notInstalled };
        explicit OpenClawError(Kind kind);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    struct ChatRequest {
        struct Message {
            std::string role = "user";
            std::string content;
        };
        std::string model;
        std::vector<Message> messages;
        bool stream = true;

        boost::json::object toJson() const;
    };

    struct ChatResponse {
        struct Choice {
            struct MessageContent {
                std::optional<std::string> content;
            };
            std::optional<MessageContent> message;
            std::optional<MessageContent> delta;
        };
        std::optional<std::vector<Choice>> choices;

        // Nothing when the text is not a JSON object of this shape.
        static std::optional<ChatResponse> decode(std::string_view text);
    };

    struct Dependencies {
        ProcessLauncher* launcher = nullptr;
        Clock* clock = nullptr;
        HostEnvironment host;
        std::uint16_t gatewayPort = kDefaultGatewayPort;
        // Where the program may be installed; empty: the usual places under
        // the home folder and the system.
        std::vector<std::string> candidates;
    };

    OpenClawService(boost::asio::any_io_executor executor, Dependencies dependencies);

    static std::vector<std::string> defaultCandidates(const std::string& homeDirectory);

    std::uint16_t gatewayPort() const { return gatewayPort_; }
    bool isGatewayRunning() const { return isGatewayRunning_; }

    // True when one of the candidates is an executable file.
    bool isInstalled() const;
    // The first candidate that exists, else the bare name "openclaw".
    std::string binaryPath() const;

    boost::asio::awaitable<bool> checkHealth();
    // Launches the gateway, waits two seconds and checks its health; throws
    // the launch error or `gatewayStartFailed`.
    boost::asio::awaitable<void> startGateway();
    // Sends one message and passes each streamed text delta to `onChunk`, in
    // order, before returning, with a receipt the consumer holds until the
    // delta is gone: the answer is read no faster than it is let go. Throws
    // `requestFailed` for a status other than 200 and the transport error
    // when the connection fails.
    boost::asio::awaitable<void> streamChat(std::string message, std::string model,
                                            std::function<void(const std::string&, SendReceipt)> onChunk);

private:
    boost::asio::any_io_executor executor_;
    ProcessLauncher* launcher_;
    Clock* clock_;
    HostEnvironment host_;
    const std::uint16_t gatewayPort_;
    std::vector<std::string> candidates_;
    bool isGatewayRunning_ = false;
    // Held only so the gateway's exit is reaped; it is never stopped.
    std::vector<std::shared_ptr<ChildProcess>> gateways_;
};

}  // namespace bexil::agents
