#include "daemon/orchestration/GatewayRequests.hpp"

#include <mutex>

#include "daemon/agents/OpenClawService.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

namespace {

// One request's answer so far; the chunks arrive on the gateway's strand.
struct Accumulator {
    std::mutex mutex;
    std::string text;
};

// Queued behind the chunks already handed to the main actor, so the
// request's last word follows its last chunk wherever it resumes.
void sendAfterChunks(DaemonContext& context, WSPacket packet, std::string clientId) {
    context.post([weak = context.weakContext(), packet = std::move(packet), clientId = std::move(clientId)] {
        if (auto daemon = weak.lock()) daemon->send(packet, clientId);
    });
}

}  // namespace

GatewayRequests::GatewayRequests(DaemonContext& context, AgentExtraServices services)
    : context_(context), services_(std::move(services)) {}

asio::awaitable<void> GatewayRequests::handleOpenClawStatus(std::string clientId, WSPacket packet) {
    auto gateway = services_.openClaw;
    auto asking = runOn(services_.openClawStrand, [gateway]() -> asio::awaitable<bool> {
        if (!gateway->isInstalled()) co_return false;
        co_return true;
    });
    const bool installed = co_await std::move(asking);
    bool running = false;
    if (installed) {
        auto checking = runOn(services_.openClawStrand,
                              [gateway]() -> asio::awaitable<bool> { co_return co_await gateway->checkHealth(); });
        running = co_await std::move(checking);
    }
    context_.send(WSPacket(WSAction::openclawStatus,
                           WSPacket::Payload{{"installed", installed ? "true" : "false"},
                                             {"running", running ? "true" : "false"},
                                             {"port", std::to_string(gateway->gatewayPort())}},
                           packet.id()),
                  clientId);
}

asio::awaitable<void> GatewayRequests::handleOpenClawMessage(std::string clientId, WSPacket packet) {
    auto message = packet.value("message");
    if (!message) co_return;
    std::string text(*message);
    std::string model(packet.value("agentId").value_or(kDefaultModel));
    auto gateway = services_.openClaw;

    try {
        auto starting = runOn(services_.openClawStrand, [gateway]() -> asio::awaitable<void> {
            if (!co_await gateway->checkHealth()) co_await gateway->startGateway();
        });
        co_await std::move(starting);
    } catch (const std::exception& e) {
        context_.send(WSPacket(WSAction::error,
                               WSPacket::Payload{{"message", std::string("OpenClaw gateway not running: ") + e.what()}},
                               packet.id()),
                      clientId);
        co_return;
    }

    auto answer = std::make_shared<Accumulator>();
    // Each chunk is handed to the main actor as it comes.
    // The stream is read no faster than the phone takes its chunks, and of
    // the whole answer no more is kept than the last word can carry: past
    // it, the send cuts the rest with its mark.
    auto onChunk = [answer, weak = context_.weakContext()](const std::string& chunk, SendReceipt receipt) {
        {
            std::lock_guard lock(answer->mutex);
            if (answer->text.size() <= static_cast<std::size_t>(WSPacket::kMaxBytes)) answer->text += chunk;
        }
        auto daemon = weak.lock();
        if (!daemon) return;
        daemon->post([weak, chunk, receipt = std::move(receipt)]() mutable {
            if (auto alive = weak.lock())
                alive->sendPacedToLastActiveClient(
                    WSPacket(WSAction::openclawOutput, WSPacket::Payload{{"output", chunk}}), std::move(receipt));
        });
    };
    try {
        auto streaming = runOn(services_.openClawStrand, [gateway, text, model, onChunk]() -> asio::awaitable<void> {
            co_await gateway->streamChat(text, model, onChunk);
        });
        co_await std::move(streaming);
    } catch (const std::exception& e) {
        context_.send(WSPacket(WSAction::error,
                               WSPacket::Payload{{"message", std::string("OpenClaw error: ") + e.what()}}, packet.id()),
                      clientId);
        co_return;
    }
    std::string whole;
    {
        std::lock_guard lock(answer->mutex);
        whole = answer->text;
    }
    sendAfterChunks(context_, WSPacket(WSAction::openclawComplete, WSPacket::Payload{{"message", whole}}, packet.id()),
                    clientId);
}

}  // namespace bexil::orchestration
