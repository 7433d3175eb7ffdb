// The packet dispatcher of DaemonManager: arrival order per client, the
// switch over every action, and the cases the daemon handles itself.
#include <filesystem>

// g++ 12 at -O2 takes the coroutine frames of the two large switches below
// for mismatched new/delete pairs; both come from asio's frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/core/DaemonManager.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// What the relay may deliver unsealed: its own traffic and the handshake.
// The phone sends everything else inside an envelope.
bool mayArrivePlainFromRelay(WSAction action) {
    switch (action) {
    case WSAction::e2eKeyExchange:
    case WSAction::e2eEncrypted:
    case WSAction::ping:
    case WSAction::pong:
    case WSAction::relayMachineOnline:
    case WSAction::relayMachineOffline:
    case WSAction::relayStreamFrame:
    case WSAction::relayNoClients: return true;
    default: return false;
    }
}

// A payload value that is present; an absent payload, an empty payload and
// a missing key all count as missing.
std::optional<std::string> required(const WSPacket& packet, std::string_view key) {
    auto value = packet.value(key);
    if (!value) return std::nullopt;
    return std::string(*value);
}

}  // namespace

// ---- Arrival ----

void DaemonManager::receivePacket(WSPacket packet, std::string clientId) {
    // Opened on arrival with the key of that moment, so an envelope never
    // waits behind a slow handler only to find the key replaced.
    auto opened = openEnvelopes(std::move(packet), clientId);
    if (!opened) return;
    enqueue(std::move(opened->packet), std::move(clientId), opened->sealed);
}

void DaemonManager::receiveRelayPacket(WSPacket packet) {
    // A plain "ping" is free, as the LAN server answers it outside the window.
    if (packet.action() != WSAction::ping && !relayWindow_.admit(runtime_.clock().now())) return;
    receivePacket(std::move(packet), std::string(kRelayClientId));
}

std::optional<DaemonManager::OpenedPacket> DaemonManager::openEnvelopes(WSPacket packet, const std::string& clientId) {
    std::optional<OpenedPacket> opened;
    opened.emplace(OpenedPacket{std::move(packet), false});
    // An envelope inside an envelope is opened again.
    while (opened->packet.action() == WSAction::e2eEncrypted) {
        auto inner = openEnvelope(opened->packet, clientId);
        if (!inner) {
            // The envelope was a packet of that client all the same.
            lastActiveClientId_ = clientId;
            streamBook_.lastClientActivity = runtime_.clock().now();
            return std::nullopt;
        }
        opened.emplace(OpenedPacket{std::move(*inner), true});
    }
    return opened;
}

void DaemonManager::enqueue(WSPacket packet, std::string clientId, bool sealed) {
    auto& lane = lanes_[clientId];
    if (lane.running && routes_.skipsQueue(packet.action())) {
        asio::co_spawn(
            runtime_.mainExecutor(),
            [](std::shared_ptr<DaemonManager> self, WSPacket p, std::string id, bool s) -> asio::awaitable<void> {
                co_await self->dispatch(std::move(p), std::move(id), s);
            }(shared_from_this(), std::move(packet), std::move(clientId), sealed),
            asio::detached);
        return;
    }
    lane.queue.push_back({std::move(packet), sealed});
    if (lane.running) return;
    lane.running = true;
    asio::co_spawn(runtime_.mainExecutor(), drainLane(std::move(clientId)), asio::detached);
}

asio::awaitable<void> DaemonManager::drainLane(std::string clientId) {
    auto self = shared_from_this();
    for (;;) {
        auto it = lanes_.find(clientId);
        if (it == lanes_.end()) co_return;
        if (it->second.queue.empty()) {
            lanes_.erase(it);
            co_return;
        }
        auto next = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        co_await dispatch(std::move(next.packet), clientId, next.sealed);
    }
}

std::optional<WSPacket> DaemonManager::openEnvelope(const WSPacket& envelope, const std::string& clientId) {
    auto& opener = clientId == kRelayClientId ? relayEnvelopes_ : lanEnvelopes_;
    std::optional<WSPacket> inner;
    if (auto data = envelope.value("data")) {
        if (auto sealed = base64Decode(*data)) {
            auto opened = opener.open(*sealed);
            if (opened.outcome == EnvelopeOpener::Outcome::replayed) {
                log("e2eEncrypted: dropped replayed packet from " + clientId);
                return std::nullopt;
            }
            if (opened.outcome == EnvelopeOpener::Outcome::opened) {
                try {
                    inner.emplace(WSPacket::decode(asText(opened.plaintext)));
                } catch (const std::exception&) {
                    inner.reset();
                }
            }
        }
    }
    if (!inner) log("e2eEncrypted: failed to decrypt packet from " + clientId);
    return inner;
}

// ---- Dispatch ----

asio::awaitable<void> DaemonManager::handlePacket(WSPacket packet, std::string clientId) {
    auto self = shared_from_this();
    auto opened = openEnvelopes(std::move(packet), clientId);
    if (!opened) co_return;
    co_await dispatch(std::move(opened->packet), std::move(clientId), opened->sealed);
}

asio::awaitable<void> DaemonManager::dispatch(WSPacket packet, std::string clientId, bool sealed) {
    auto self = shared_from_this();
    if (clientId == kRelayClientId && !sealed && !mayArrivePlainFromRelay(packet.action())) {
        log("Dropped plain packet from relay: " + std::string(rawValue(packet.action())));
        co_return;
    }

    lastActiveClientId_ = clientId;
    streamBook_.lastClientActivity = runtime_.clock().now();

    const auto& route = routes_[packet.action()];
    try {
        switch (route.reply) {
        case RouteReply::awaited: co_await route.awaited(clientId, packet); break;
        case RouteReply::whenDone: answerWhenDone(route.awaited(clientId, packet), packet.action()); break;
        case RouteReply::immediate: route.immediate(clientId, packet); break;
        case RouteReply::ignored: break;
        case RouteReply::unknown: sendUnknownAction(packet, clientId); break;
        }
    } catch (const std::exception&) {
        logHandlerFailure(packet.action());
    }
}

void DaemonManager::logHandlerFailure(WSAction action) {
    // A handler's failure ends that request only; the daemon goes on.
    log("handlePacket: " + std::string(rawValue(action)) + " failed");
}

void DaemonManager::answerWhenDone(asio::awaitable<void> work, WSAction action) {
    asio::co_spawn(runtime_.mainExecutor(), std::move(work),
                   [weak = weak_from_this(), action](std::exception_ptr failure) {
                       if (!failure) return;
                       if (auto self = weak.lock()) self->logHandlerFailure(action);
                   });
}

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
        PacketRoute::awaits(permissionsStatusRequest,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                auto reading = co_await permissionMonitor_->readCurrentPermissions();
                                send(WSPacket(permissionsStatus, reading.payload(), packet.id()), clientId);
                            }),
        PacketRoute::now(ultracontextStatus,
                         [this](const std::string& clientId, const WSPacket& packet) {
                             send(WSPacket(ultracontextStatus,
                                           WSPacket::Payload{{"installed", "true"}, {"status", "active"}}, packet.id()),
                                  clientId);
                         }),
        PacketRoute::awaits(relayNoClients,
                            [this](std::string, WSPacket) -> asio::awaitable<void> {
                                log("Relay reports no clients connected — stopping stream");
                                co_await streamHandlers_->stopStreaming();
                            }),
        PacketRoute::awaits(streamStop,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                co_await streamHandlers_->stopStreaming();
                                send(WSPacket(streamStop, std::nullopt, packet.id()), clientId);
                            }),
        PacketRoute::awaits(securityRotateSecret,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                bool rotated = co_await rotateMachineKeypair();
                                send(WSPacket(securityRotateResult,
                                              WSPacket::Payload{{"status", rotated ? "ok" : "error"}}, packet.id()),
                                     clientId);
                            }),
        PacketRoute::now(systemDialogClickButton,
                         [this](const std::string&, const WSPacket& packet) { handleSystemDialogClickButton(packet); }),
    };
    // Events that only the Mac sends, and "pong".
    for (auto action : {systemDialogDetected, systemDialogDismissed, permissionsStatus, securityRotateResult,
                        securityFingerprintUpdate, buildProgress, buildComplete, buildError, hotReloadStatus,
                        hotReloadInjection, hotReloadError, simulatorListResult, simulatorStatus, pong})
        routes.push_back(PacketRoute::ignored(action));
    // What the Mac itself sends, the relay's own events, the LAN handshake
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
                        gitCheckpointResult,
                        gitDiffResult,
                        gitRollbackResult,
                        gitHistoryResult,
                        gitFileDiffResult,
                        gitBranchesResult,
                        gitCheckoutResult,
                        gitPullResult,
                        gitStageResult,
                        gitDiscardResult,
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

void DaemonManager::sendUnknownAction(const WSPacket& packet, const std::string& clientId) {
    send(WSPacket(WSAction::error,
                  WSPacket::Payload{{"message", "Unknown action: " + std::string(rawValue(packet.action()))}}),
         clientId);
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

    relayE2E_->regenerateKeyPair();
    if (!relayE2E_->deriveSharedSecret(*peerKey)) {
        log("e2eKeyExchange: ECDH failed");
        co_return;
    }
    log("e2eKeyExchange: relay E2E established");

    WSPacket::Payload payload{{"e2ePublicKey", relayE2E_->publicKeyBase64()}};
    if (certificates_) {
        const auto& publicKey = payload["e2ePublicKey"];
        if (auto signature = certificates_->sign(asBytes(publicKey))) {
            payload["e2eKeySignature"] = base64Encode(*signature);
            if (auto certificate = certificates_->certificateDER(); certificate && !certificate->empty())
                payload["tlsCertificate"] = base64Encode(*certificate);
        }
    }
    // The answer goes to the relay unsealed: the phone needs it to derive
    // the key that opens everything after it.
    relayClient_->send(WSPacket(WSAction::e2eKeyExchangeResponse, std::move(payload), packet.id()));

    co_await sendGreeting(std::string(kRelayClientId));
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
    const E2ECrypto& crypto = clientId == kRelayClientId ? *relayE2E_ : *e2e_;
    auto password = crypto.decryptString(*sealed);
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
