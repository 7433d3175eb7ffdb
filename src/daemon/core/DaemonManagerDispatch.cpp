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

// Answers that an earlier request of the same client may be waiting for, or
// that must not wait behind it: they skip the client's queue.
bool skipsQueue(WSAction action) {
    switch (action) {
    case WSAction::ping:
    case WSAction::sudoResponse:
    case WSAction::terminalInterrupt:
    case WSAction::engineInterrupt:
    case WSAction::claudeUserResponse:
    case WSAction::engineUserResponse: return true;
    default: return false;
    }
}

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
    if (lane.running && skipsQueue(packet.action())) {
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

    try {
        auto& ws = *workspaceHandlers_;
        auto& st = *streamHandlers_;
        auto& tm = *terminalHandlers_;
        auto& ag = *agentHandlers_;
        auto& mo = *mobileHandlers_;
        const auto& c = clientId;
        const auto& p = packet;

        switch (packet.action()) {
        // Workspaces, repositories, git and files.
        case WSAction::workspaceList: co_await ws.handleWorkspaceList(c, p); break;
        case WSAction::workspaceCreate: co_await ws.handleWorkspaceCreate(c, p); break;
        case WSAction::workspaceStart: co_await ws.handleWorkspaceStart(c, p); break;
        case WSAction::workspaceStop: co_await ws.handleWorkspaceStop(c, p); break;
        case WSAction::workspaceScanRepos: co_await ws.handleWorkspaceScanRepos(c, p); break;
        case WSAction::repoAnalyze: co_await ws.handleRepoAnalyze(c, p); break;
        case WSAction::wizardStart: co_await ws.handleWizardStart(c, p); break;
        case WSAction::wizardExecute: co_await ws.handleWizardExecute(c, p); break;
        case WSAction::gitCheckpoint: co_await ws.handleGitCheckpoint(c, p); break;
        case WSAction::gitDiff: co_await ws.handleGitDiff(c, p); break;
        case WSAction::gitRollback: co_await ws.handleGitRollback(c, p); break;
        case WSAction::gitHistory: co_await ws.handleGitHistory(c, p); break;
        case WSAction::gitFileDiff: co_await ws.handleGitFileDiff(c, p); break;
        case WSAction::gitBranches: co_await ws.handleGitBranches(c, p); break;
        case WSAction::gitCheckout: co_await ws.handleGitCheckout(c, p); break;
        case WSAction::gitPull: co_await ws.handleGitPull(c, p); break;
        case WSAction::gitStage: co_await ws.handleGitStage(c, p); break;
        case WSAction::gitDiscard: co_await ws.handleGitDiscard(c, p); break;
        case WSAction::fileTree: co_await ws.handleFileTree(c, p); break;
        case WSAction::fileRead: co_await ws.handleFileRead(c, p); break;

        // Screen streaming and remote control.
        case WSAction::streamStart: co_await st.handleStreamStart(c, p); break;
        case WSAction::screenshotRequest: co_await st.handleScreenshotRequest(c, p); break;
        case WSAction::browserOpenUrl: co_await st.handleBrowserOpenUrl(c, p); break;
        case WSAction::browserMobileViewport: co_await st.handleBrowserMobileViewport(c, p); break;
        case WSAction::browserDesktopViewport: co_await st.handleBrowserDesktopViewport(c, p); break;
        case WSAction::browserTabList: co_await st.handleBrowserTabList(c, p); break;
        case WSAction::browserTabSwitch: co_await st.handleBrowserTabSwitch(p); break;
        case WSAction::browserTabClose: co_await st.handleBrowserTabClose(p); break;
        case WSAction::remoteTap:
        case WSAction::remoteDoubleTap:
        case WSAction::remoteLongPress:
        case WSAction::remoteScroll:
        case WSAction::remoteDrag:
        case WSAction::remoteScrollStart:
        case WSAction::remoteScrollEnd:
        case WSAction::remotePinch:
        case WSAction::remotePinchStart:
        case WSAction::remotePinchEnd:
        case WSAction::remoteKeyboard:
        case WSAction::remoteButton: st.handleRemoteInput(p); break;
        case WSAction::browserBack: co_await st.sendBrowserShortcut(std::string("["), stream::kModifierCommand); break;
        case WSAction::browserForward:
            co_await st.sendBrowserShortcut(std::string("]"), stream::kModifierCommand);
            break;
        case WSAction::browserRefresh:
            co_await st.sendBrowserShortcut(std::string("r"), stream::kModifierCommand);
            break;
        case WSAction::systemDialogClickButton: handleSystemDialogClickButton(p); break;

        // Terminals, sudo, proxies and developer tools.
        case WSAction::terminalCreate: co_await tm.handleTerminalCreate(c, p); break;
        case WSAction::terminalInput: co_await tm.handleTerminalInput(c, p); break;
        case WSAction::terminalClose: co_await tm.handleTerminalClose(c, p); break;
        case WSAction::terminalComplete: co_await tm.handleTerminalComplete(c, p); break;
        case WSAction::sudoRequest: co_await tm.handleSudoRequest(c, p); break;
        case WSAction::proxyRequest: co_await tm.handleProxyRequest(c, p); break;
        case WSAction::processList: co_await tm.handleDevtoolsProcessList(c, p); break;
        case WSAction::processKill: co_await tm.handleDevtoolsProcessKill(c, p); break;
        case WSAction::portsList: co_await tm.handleDevtoolsPortsList(c, p); break;
        case WSAction::httpRequest: co_await tm.handleDevtoolsHttpRequest(c, p); break;
        case WSAction::systemResources: co_await tm.handleDevtoolsSystemResources(c, p); break;
        case WSAction::devServerStart: co_await tm.handleDevServerStart(c, p); break;
        case WSAction::devServerStop: co_await tm.handleDevServerStop(c, p); break;
        case WSAction::devServerStatus: co_await tm.handleDevServerStatus(c, p); break;
        case WSAction::proxyDetectPorts: co_await tm.handleProxyDetectPorts(c, p); break;
        case WSAction::terminalInterrupt: co_await tm.handleTerminalInterrupt(p); break;

        // Agent orchestration.
        case WSAction::claudeCreate: co_await ag.handleClaudeCreate(c, p); break;
        case WSAction::claudeClose: co_await ag.handleClaudeClose(c, p); break;
        case WSAction::openclawStatus: co_await ag.handleOpenClawStatus(c, p); break;
        case WSAction::openclawMessage: co_await ag.handleOpenClawMessage(c, p); break;
        case WSAction::engineCreate: co_await ag.handleEngineCreate(c, p); break;
        case WSAction::engineClose: co_await ag.handleEngineClose(c, p); break;
        case WSAction::mcpList: co_await ag.handleMCPList(c, p); break;
        case WSAction::mcpHealthCheck: co_await ag.handleMCPHealthCheck(c, p); break;
        case WSAction::claudeMessage: co_await ag.handleClaudeMessage(p); break;
        case WSAction::claudeUserResponse: co_await ag.handleClaudeUserResponse(p); break;
        case WSAction::engineMessage: co_await ag.handleEngineMessage(p); break;
        case WSAction::engineUserResponse: co_await ag.handleEngineUserResponse(p); break;
        case WSAction::engineInterrupt: co_await ag.handleEngineInterrupt(p); break;

        // Mobile builds.
        case WSAction::buildStart: co_await mo.handleBuildStart(c, p); break;
        case WSAction::simulatorList: co_await mo.handleSimulatorList(c, p); break;

        // Handled here.
        case WSAction::ping: send(WSPacket(WSAction::pong, std::nullopt, p.id()), c); break;
        // Envelopes are opened before dispatch, on the one arrival path.
        case WSAction::e2eEncrypted: break;
        case WSAction::e2eKeyExchange: co_await handleKeyExchange(p, c); break;
        case WSAction::sudoResponse: co_await handleSudoResponse(p, c); break;
        case WSAction::slashCommandsRequest: co_await handleSlashCommandsRequest(p, c); break;
        case WSAction::permissionsStatusRequest: {
            auto reading = co_await permissionMonitor_->readCurrentPermissions();
            send(WSPacket(WSAction::permissionsStatus, reading.payload(), p.id()), c);
            break;
        }
        case WSAction::ultracontextStatus:
            send(WSPacket(WSAction::ultracontextStatus, WSPacket::Payload{{"installed", "true"}, {"status", "active"}},
                          p.id()),
                 c);
            break;
        case WSAction::relayNoClients:
            log("Relay reports no clients connected — stopping stream");
            co_await st.stopStreaming();
            break;
        case WSAction::streamStop:
            co_await st.stopStreaming();
            send(WSPacket(WSAction::streamStop, std::nullopt, p.id()), c);
            break;
        case WSAction::securityRotateSecret: {
            bool rotated = co_await rotateMachineKeypair();
            send(WSPacket(WSAction::securityRotateResult, WSPacket::Payload{{"status", rotated ? "ok" : "error"}},
                          p.id()),
                 c);
            break;
        }

        // Events that only the Mac sends, and "pong".
        case WSAction::systemDialogDetected:
        case WSAction::systemDialogDismissed:
        case WSAction::permissionsStatus:
        case WSAction::securityRotateResult:
        case WSAction::securityFingerprintUpdate:
        case WSAction::buildProgress:
        case WSAction::buildComplete:
        case WSAction::buildError:
        case WSAction::hotReloadStatus:
        case WSAction::hotReloadInjection:
        case WSAction::hotReloadError:
        case WSAction::simulatorListResult:
        case WSAction::simulatorStatus:
        case WSAction::pong: break;

        // What the Mac itself sends, the relay's own events, the LAN
        // handshake and "error" are answered as unknown.
        case WSAction::workspaceStatus:
        case WSAction::workspaceUpdate:
        case WSAction::workspaceScanResult:
        case WSAction::streamFrame:
        case WSAction::screenshotResult:
        case WSAction::browserTabListResult:
        case WSAction::proxyDetectPortsResult:
        case WSAction::proxyResponse:
        case WSAction::terminalOutput:
        case WSAction::terminalList:
        case WSAction::terminalCompleteResult:
        case WSAction::terminalPromptReady:
        case WSAction::claudeOutput:
        case WSAction::claudeComplete:
        case WSAction::claudeAskUser:
        case WSAction::openclawOutput:
        case WSAction::openclawComplete:
        case WSAction::engineOutput:
        case WSAction::engineComplete:
        case WSAction::engineError:
        case WSAction::engineAskUser:
        case WSAction::gitCheckpointResult:
        case WSAction::gitDiffResult:
        case WSAction::gitRollbackResult:
        case WSAction::gitHistoryResult:
        case WSAction::gitFileDiffResult:
        case WSAction::gitBranchesResult:
        case WSAction::gitCheckoutResult:
        case WSAction::gitPullResult:
        case WSAction::gitStageResult:
        case WSAction::gitDiscardResult:
        case WSAction::fileTreeResult:
        case WSAction::fileReadResult:
        case WSAction::engineStatus:
        case WSAction::mcpListResult:
        case WSAction::mcpHealthResult:
        case WSAction::relayMachineOnline:
        case WSAction::relayMachineOffline:
        case WSAction::relayStreamFrame:
        case WSAction::sudoResult:
        case WSAction::agentsDetected:
        case WSAction::slashCommandsDetected:
        case WSAction::agentSettings:
        case WSAction::agentSettingsUpdate:
        case WSAction::repoAnalysis:
        case WSAction::wizardResponse:
        case WSAction::wizardResult:
        case WSAction::wizardGhDetected:
        case WSAction::processListResult:
        case WSAction::processKillResult:
        case WSAction::portsListResult:
        case WSAction::httpResponse:
        case WSAction::systemResourcesResult:
        case WSAction::e2eKeyExchangeResponse:
        case WSAction::auth:
        case WSAction::authSuccess:
        case WSAction::authFail:
        case WSAction::error: sendUnknownAction(p, c); break;
        }
    } catch (const std::exception&) {
        // A handler's failure ends that request only; the daemon goes on.
        log("handlePacket: " + std::string(rawValue(packet.action())) + " failed");
    }
}

void DaemonManager::sendUnknownAction(const WSPacket& packet, const std::string& clientId) {
    send(WSPacket(WSAction::error,
                  WSPacket::Payload{{"message", "Unknown action: " + std::string(rawValue(packet.action()))}}),
         clientId);
}

asio::awaitable<void> DaemonManager::handleKeyExchange(const WSPacket& packet, const std::string& clientId) {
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

asio::awaitable<void> DaemonManager::handleSudoResponse(const WSPacket& packet, const std::string& clientId) {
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

asio::awaitable<void> DaemonManager::handleSlashCommandsRequest(const WSPacket& packet, const std::string& clientId) {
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
