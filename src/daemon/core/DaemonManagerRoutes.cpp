// The actions the daemon answers itself in a line or two, and the rows of
// the actions it ignores or answers as unknown.
#include "daemon/core/DaemonManager.hpp"

namespace bexil {
namespace asio = boost::asio;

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
        PacketRoute::now(ultracontextStatus,
                         [this](const std::string& clientId, const WSPacket& packet) {
                             send(WSPacket(ultracontextStatus,
                                           WSPacket::Payload{{"installed", "true"}, {"status", "active"}}, packet.id()),
                                  clientId);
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

}  // namespace bexil
