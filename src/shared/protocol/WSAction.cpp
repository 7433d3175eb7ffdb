#include "shared/protocol/WSAction.hpp"

#include <unordered_map>

namespace bexil {
namespace {

struct ActionEntry {
    std::string_view wire;
    std::string_view name;
};

constexpr std::array<ActionEntry, kWSActionCount> kEntries{{
    {"workspace:list", "workspaceList"},
    {"workspace:create", "workspaceCreate"},
    {"workspace:start", "workspaceStart"},
    {"workspace:stop", "workspaceStop"},
    {"workspace:status", "workspaceStatus"},
    {"workspace:update", "workspaceUpdate"},
    {"workspace:scan_repos", "workspaceScanRepos"},
    {"workspace:scan_result", "workspaceScanResult"},
    {"stream:start", "streamStart"},
    {"stream:stop", "streamStop"},
    {"stream:frame", "streamFrame"},
    {"remote:tap", "remoteTap"},
    {"remote:double_tap", "remoteDoubleTap"},
    {"remote:long_press", "remoteLongPress"},
    {"remote:scroll", "remoteScroll"},
    {"remote:drag", "remoteDrag"},
    {"remote:scroll_start", "remoteScrollStart"},
    {"remote:scroll_end", "remoteScrollEnd"},
    {"remote:pinch", "remotePinch"},
    {"remote:pinch_start", "remotePinchStart"},
    {"remote:pinch_end", "remotePinchEnd"},
    {"remote:keyboard", "remoteKeyboard"},
    {"remote:button", "remoteButton"},
    {"screenshot:request", "screenshotRequest"},
    {"screenshot:result", "screenshotResult"},
    {"devserver:start", "devServerStart"},
    {"devserver:stop", "devServerStop"},
    {"devserver:status", "devServerStatus"},
    {"browser:open_url", "browserOpenUrl"},
    {"browser:back", "browserBack"},
    {"browser:forward", "browserForward"},
    {"browser:refresh", "browserRefresh"},
    {"browser:mobile_viewport", "browserMobileViewport"},
    {"browser:desktop_viewport", "browserDesktopViewport"},
    {"browser:tab_list", "browserTabList"},
    {"browser:tab_list_result", "browserTabListResult"},
    {"browser:tab_switch", "browserTabSwitch"},
    {"browser:tab_close", "browserTabClose"},
    {"proxy:detect_ports", "proxyDetectPorts"},
    {"proxy:detect_ports_result", "proxyDetectPortsResult"},
    {"proxy:request", "proxyRequest"},
    {"proxy:response", "proxyResponse"},
    {"terminal:create", "terminalCreate"},
    {"terminal:input", "terminalInput"},
    {"terminal:output", "terminalOutput"},
    {"terminal:close", "terminalClose"},
    {"terminal:list", "terminalList"},
    {"terminal:complete", "terminalComplete"},
    {"terminal:complete_result", "terminalCompleteResult"},
    {"terminal:interrupt", "terminalInterrupt"},
    {"terminal:prompt_ready", "terminalPromptReady"},
    {"engine:interrupt", "engineInterrupt"},
    {"claude:create", "claudeCreate"},
    {"claude:message", "claudeMessage"},
    {"claude:output", "claudeOutput"},
    {"claude:complete", "claudeComplete"},
    {"claude:close", "claudeClose"},
    {"claude:ask_user", "claudeAskUser"},
    {"claude:user_response", "claudeUserResponse"},
    {"openclaw:status", "openclawStatus"},
    {"openclaw:message", "openclawMessage"},
    {"openclaw:output", "openclawOutput"},
    {"openclaw:complete", "openclawComplete"},
    {"engine:create", "engineCreate"},
    {"engine:message", "engineMessage"},
    {"engine:output", "engineOutput"},
    {"engine:complete", "engineComplete"},
    {"engine:close", "engineClose"},
    {"engine:error", "engineError"},
    {"engine:ask_user", "engineAskUser"},
    {"engine:user_response", "engineUserResponse"},
    {"git:checkpoint", "gitCheckpoint"},
    {"git:checkpoint_result", "gitCheckpointResult"},
    {"git:diff", "gitDiff"},
    {"git:diff_result", "gitDiffResult"},
    {"git:rollback", "gitRollback"},
    {"git:rollback_result", "gitRollbackResult"},
    {"git:history", "gitHistory"},
    {"git:history_result", "gitHistoryResult"},
    {"git:file_diff", "gitFileDiff"},
    {"git:file_diff_result", "gitFileDiffResult"},
    {"git:branches", "gitBranches"},
    {"git:branches_result", "gitBranchesResult"},
    {"git:checkout", "gitCheckout"},
    {"git:checkout_result", "gitCheckoutResult"},
    {"git:pull", "gitPull"},
    {"git:pull_result", "gitPullResult"},
    {"git:stage", "gitStage"},
    {"git:stage_result", "gitStageResult"},
    {"git:discard", "gitDiscard"},
    {"git:discard_result", "gitDiscardResult"},
    {"file:tree", "fileTree"},
    {"file:tree_result", "fileTreeResult"},
    {"file:read", "fileRead"},
    {"file:read_result", "fileReadResult"},
    {"engine:status", "engineStatus"},
    {"mcp:list", "mcpList"},
    {"mcp:list_result", "mcpListResult"},
    {"mcp:health_check", "mcpHealthCheck"},
    {"mcp:health_result", "mcpHealthResult"},
    {"relay:machine_online", "relayMachineOnline"},
    {"relay:machine_offline", "relayMachineOffline"},
    {"relay:stream_frame", "relayStreamFrame"},
    {"relay:no_clients", "relayNoClients"},
    {"sudo:request", "sudoRequest"},
    {"sudo:response", "sudoResponse"},
    {"sudo:result", "sudoResult"},
    {"system_dialog:detected", "systemDialogDetected"},
    {"system_dialog:dismissed", "systemDialogDismissed"},
    {"system_dialog:click_button", "systemDialogClickButton"},
    {"permissions:status_request", "permissionsStatusRequest"},
    {"permissions:status", "permissionsStatus"},
    {"agents:detected", "agentsDetected"},
    {"agents:slash_commands_request", "slashCommandsRequest"},
    {"agents:slash_commands", "slashCommandsDetected"},
    {"agent:settings", "agentSettings"},
    {"agent:settings_update", "agentSettingsUpdate"},
    {"repo:analyze", "repoAnalyze"},
    {"repo:analysis", "repoAnalysis"},
    {"wizard:start", "wizardStart"},
    {"wizard:response", "wizardResponse"},
    {"wizard:execute", "wizardExecute"},
    {"wizard:result", "wizardResult"},
    {"wizard:gh_detected", "wizardGhDetected"},
    {"ultracontext:status", "ultracontextStatus"},
    {"devtools:process_list", "processList"},
    {"devtools:process_list_result", "processListResult"},
    {"devtools:process_kill", "processKill"},
    {"devtools:process_kill_result", "processKillResult"},
    {"devtools:ports_list", "portsList"},
    {"devtools:ports_list_result", "portsListResult"},
    {"devtools:http_request", "httpRequest"},
    {"devtools:http_response", "httpResponse"},
    {"devtools:system_resources", "systemResources"},
    {"devtools:system_resources_result", "systemResourcesResult"},
    {"security:rotate_machine_secret", "securityRotateSecret"},
    {"security:rotate_result", "securityRotateResult"},
    {"security:fingerprint_update", "securityFingerprintUpdate"},
    {"e2e:encrypted", "e2eEncrypted"},
    {"e2e:key_exchange", "e2eKeyExchange"},
    {"e2e:key_exchange_response", "e2eKeyExchangeResponse"},
    {"build:start", "buildStart"},
    {"build:progress", "buildProgress"},
    {"build:complete", "buildComplete"},
    {"build:error", "buildError"},
    {"hotreload:status", "hotReloadStatus"},
    {"hotreload:injection", "hotReloadInjection"},
    {"hotreload:error", "hotReloadError"},
    {"simulator:list", "simulatorList"},
    {"simulator:list_result", "simulatorListResult"},
    {"simulator:status", "simulatorStatus"},
    {"auth", "auth"},
    {"auth:success", "authSuccess"},
    {"auth:fail", "authFail"},
    {"ping", "ping"},
    {"pong", "pong"},
    {"error", "error"},
}};

// Built once on first use: every received packet looks its action up here.
const std::unordered_map<std::string_view, WSAction>& lookupTable() {
    static const auto table = [] {
        std::unordered_map<std::string_view, WSAction> map;
        map.reserve(kWSActionCount * 2);
        for (std::size_t i = 0; i < kWSActionCount; ++i) map.emplace(kEntries[i].wire, static_cast<WSAction>(i));
        return map;
    }();
    return table;
}

constexpr std::array<WSAction, kWSActionCount> makeAll() {
    std::array<WSAction, kWSActionCount> all{};
    for (std::size_t i = 0; i < kWSActionCount; ++i) all[i] = static_cast<WSAction>(i);
    return all;
}

}  // namespace

const std::array<WSAction, kWSActionCount> kAllWSActions = makeAll();

std::string_view rawValue(WSAction action) noexcept { return kEntries[static_cast<std::size_t>(action)].wire; }

std::string_view caseName(WSAction action) noexcept { return kEntries[static_cast<std::size_t>(action)].name; }

std::optional<WSAction> actionFromRawValue(std::string_view text) noexcept {
    const auto& table = lookupTable();
    auto it = table.find(text);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace bexil
