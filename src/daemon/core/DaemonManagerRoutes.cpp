// The actions the daemon answers itself: the relay's key exchange, sudo
// passwords, slash commands and a few one-line answers; and the rows of
// the actions it ignores or answers as unknown.
#include <algorithm>
#include <filesystem>

#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/MachineKeyStore.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/KeyAnswerSignature.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// A payload value that is present; an absent payload, an empty payload and
// a missing key all count as missing.
std::optional<std::string> required(const WSPacket& packet, std::string_view key) {
    auto value = packet.value(key);
    if (!value) return std::nullopt;
    return std::string(*value);
}

}  // namespace

PacketRoutes DaemonManager::ownRoutes() {
    using enum WSAction;
    PacketRoutes routes{
        PacketRoute::now(ping,
                         [this](const std::string& clientId, const WSPacket& packet) {
                             send(WSPacket(pong, std::nullopt, packet.id()), clientId);
                         })
            .skippingQueue(),
        // Envelopes are opened before dispatch, on the one arrival path.
        PacketRoute::ignored(e2eEncrypted),
        PacketRoute::awaits(e2eKeyExchange,
                            [this](std::string clientId, WSPacket packet) {
                                return handleKeyExchange(std::move(packet), std::move(clientId));
                            }),
        PacketRoute::awaits(sudoResponse,
                            [this](std::string clientId, WSPacket packet) {
                                return handleSudoResponse(std::move(packet), std::move(clientId));
                            })
            .skippingQueue(),
        PacketRoute::awaits(slashCommandsRequest,
                            [this](std::string clientId, WSPacket packet) {
                                return handleSlashCommandsRequest(std::move(packet), std::move(clientId));
                            }),
        PacketRoute::now(ultracontextStatus,
                         [this](const std::string& clientId, const WSPacket& packet) {
                             send(WSPacket(ultracontextStatus,
                                           WSPacket::Payload{{"installed", "true"}, {"status", "active"}}, packet.id()),
                                  clientId);
                         }),
        PacketRoute::awaits(relayNoClients,
                            [this](std::string, WSPacket) -> asio::awaitable<void> {
                                state_.log("Relay reports no clients connected — stopping stream");
                                co_await streamHandlers_->stopStreaming();
                            }),
        PacketRoute::awaits(streamStop,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                co_await streamHandlers_->stopStreaming();
                                send(WSPacket(streamStop, std::nullopt, packet.id()), clientId);
                            }),
        PacketRoute::awaits(securityRotateSecret,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                bool rotated = co_await presence_.rotateMachineKeypair();
                                send(WSPacket(securityRotateResult,
                                              WSPacket::Payload{{"status", rotated ? "ok" : "error"}}, packet.id()),
                                     clientId);
                            }),
    };
    // Events that only this computer sends, and "pong".
    for (auto action : {systemDialogDetected, systemDialogDismissed, permissionsStatus, securityRotateResult,
                        securityFingerprintUpdate, buildProgress, buildComplete, buildError, hotReloadStatus,
                        hotReloadInjection, hotReloadError, simulatorListResult, simulatorStatus, pong})
        routes.push_back(PacketRoute::ignored(action));
    // What this computer itself sends, the relay's own events, the LAN handshake
    // and "error" are answered as unknown.
    for (auto action : {workspaceStatus,
                        workspaceUpdate,
                        workspaceScanResult,
                        streamFrame,
                        screenshotResult,
                        browserTabListResult,
                        proxyDetectPortsResult,
                        proxyResponse,
                        terminalOutput,
                        terminalList,
                        terminalCompleteResult,
                        terminalPromptReady,
                        claudeOutput,
                        claudeComplete,
                        claudeAskUser,
                        openclawOutput,
                        openclawComplete,
                        engineOutput,
                        engineComplete,
                        engineError,
                        engineAskUser,
                        fileTreeResult,
                        fileReadResult,
                        engineStatus,
                        mcpListResult,
                        mcpHealthResult,
                        relayMachineOnline,
                        relayMachineOffline,
                        relayStreamFrame,
                        sudoResult,
                        agentsDetected,
                        slashCommandsDetected,
                        agentSettings,
                        agentSettingsUpdate,
                        repoAnalysis,
                        wizardResponse,
                        wizardResult,
                        wizardGhDetected,
                        processListResult,
                        processKillResult,
                        portsListResult,
                        httpResponse,
                        systemResourcesResult,
                        e2eKeyExchangeResponse,
                        auth,
                        authSuccess,
                        authFail,
                        error})
        routes.push_back(PacketRoute::unknown(action));
    return routes;
}

asio::awaitable<void> DaemonManager::handleKeyExchange(WSPacket packet, std::string clientId) {
    // The relay's session belongs to the phone behind the relay: a LAN
    // client that could replace its key would cut that phone off. A LAN
    // phone gets its key in "auth:success".
    if (clientId != kRelayClientId) {
        log("e2eKeyExchange: ignored from LAN client " + clientId);
        co_return;
    }
    auto peerKey = required(packet, "e2ePublicKey");
    if (!peerKey || peerKey->empty()) co_return;
    auto payload = channels_.acceptRelayKey(*peerKey);
    if (!payload) co_return;
    // The machine key vouches for the answer: the relay has no such key, so
    // it cannot answer in the daemon's place.
    if (auto store = presence_.machineKeyStore()) {
        auto daemonKey = payload->at("e2ePublicKey");
        auto text = keyAnswerSignedText(*peerKey, daemonKey);
        try {
            auto signing = store->sign(Bytes(text.begin(), text.end()));
            auto signature = co_await std::move(signing);
            // Another exchange may have replaced this one while it was signed.
            if (channels_.relayE2E().publicKeyBase64() != daemonKey) co_return;
            payload->emplace("machineKeySignature", base64Encode(signature));
        } catch (const std::exception&) {
            log("e2eKeyExchange: the machine key did not sign the answer");
        }
    }
    // The answer goes to the relay unsealed: the phone needs it to derive
    // the key that opens everything after it. The greeting follows the
    // phone's proof.
    relay_->send(WSPacket(WSAction::e2eKeyExchangeResponse, std::move(*payload), packet.id()));
}

asio::awaitable<void> DaemonManager::handleSudoResponse(WSPacket packet, std::string clientId) {
    if (!packet.payload() || packet.payload()->empty()) {
        // No payload: the user declined; the broker resumes with no password.
        co_await sudo_->handleResponse(packet);
        co_return;
    }
    // Only a sealed password is accepted, never a plain one; it is sealed
    // with the key of the road it came on.
    auto sealed = required(packet, "encryptedPassword");
    if (!sealed || sealed->empty()) co_return;
    auto password = channels_.openText(*sealed, clientId);
    if (!password) co_return;
    WSPacket::Payload payload;
    payload.emplace("password", std::move(*password));
    WSPacket rebuilt(WSAction::sudoResponse, std::move(payload), packet.id());
    co_await sudo_->handleResponse(std::move(rebuilt));
}

asio::awaitable<void> DaemonManager::handleSlashCommandsRequest(WSPacket packet, std::string clientId) {
    std::vector<std::string> folders(registeredWorkspacePaths_.begin(), registeredWorkspacePaths_.end());
    if (auto path = required(packet, "path")) {
        std::error_code ec;
        std::filesystem::path expanded = expandTilde(*path);
        auto resolved = std::filesystem::weakly_canonical(expanded, ec);
        std::string folder = ec ? expanded.string() : resolved.string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // Thousands of command files take seconds to read: never on the main actor.
    auto scanning = runOn(runtime_.blockingExecutor(), [handlers = agentHandlers_.get(), folders = std::move(folders)] {
        return handlers->scanSlashCommands(folders);
    });
    agentSessions_.detectedSlashCommands = co_await std::move(scanning);
    co_await agentHandlers_->sendSlashCommands(clientId);
}

}  // namespace bexil
