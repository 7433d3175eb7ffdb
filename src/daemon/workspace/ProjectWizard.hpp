#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "daemon/workspace/ProcessRunner.hpp"
#include "daemon/workspace/WizardAgents.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "shared/protocol/AgentTask.hpp"
#include "shared/protocol/ProjectWizardConfig.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/protocol/Workspace.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/LogCallback.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::workspace {

// The project wizard: one planning exchange with an agent ("wizard:start")
// and the creation of the accepted plan ("wizard:execute"): folder, git,
// GitHub repository, workspace row and the agent session that builds it,
// whose events reach the phone as ordinary agent-session packets.
class ProjectWizard : public std::enable_shared_from_this<ProjectWizard> {
public:
    struct Services {
        WizardAgents& agents;
        ProcessRunner& processes;
        // The daemon's own environment, for git and gh.
        EnvironmentMap environment;
        std::string homeFolder;
        TildeExpander expand;
        std::string git = "/usr/bin/git";
        // Where gh may be installed; empty: the usual places.
        std::vector<std::string> ghCandidates;
        // The main actor: session events are handled there.
        boost::asio::any_io_executor main;
        LogCallback log;
        // To the client of the latest packet at the moment of sending; the
        // receipt (none for an answer) is held until the socket wrote it.
        std::function<void(WSPacket packet, SendReceipt receipt)> sendToLastActiveClient;
        // The signed-in profile's mode for the engine; nothing when no
        // profile has loaded.
        std::function<std::optional<PermissionMode>(AIEngineType type)> profilePermission;
        // The signed-in user; throws when there is no auth session.
        std::function<boost::asio::awaitable<Uuid>()> currentUserId;
        // Inserts a "workspaces" row and reads it back; throws on failure.
        std::function<boost::asio::awaitable<Workspace>(boost::json::object row)> insertWorkspace;
        // Nothing when the row could not be made.
        std::function<boost::asio::awaitable<std::optional<Uuid>>(Uuid workspaceId, std::string tabId,
                                                                  std::string description, std::string sessionId,
                                                                  std::string engineType)>
            createTask;
        std::function<boost::asio::awaitable<void>(Uuid taskId, AgentTask::TaskStatus status)> updateTaskStatus;
        std::function<void(std::string title, std::string body)> showLocalNotification;
        std::function<void(std::string name, std::string text, Uuid workspaceId)> notifyTaskCompleted;
        std::function<void(std::string name, std::string question, Uuid workspaceId)> notifyNeedsInput;
        // The daemon's session books, main actor.
        std::function<void(std::string sessionId, WSPacket packet)> storeLastEvent;
        std::function<void(std::string sessionId, Uuid taskId)> setSessionTask;
        std::function<std::optional<Uuid>(std::string sessionId)> sessionTask;
        // A Codex approval's kind, kept for the phone's answer to it.
        std::function<void(std::string key, std::string approvalType)> rememberCodexApprovalType;
        // A tool's path on the login shell's PATH, asked on `blocking`;
        // none: only the candidates are tried.
        std::function<std::optional<std::string>(std::string name)> findOnLoginPath;
        boost::asio::any_io_executor blocking;
    };

    struct ToolResult {
        bool success = false;
        std::string output;
    };

    static std::shared_ptr<ProjectWizard> create(Services services);

    // The packets for the asker right away; the answer follows later through
    // `sendToLastActiveClient`.
    boost::asio::awaitable<std::vector<WSPacket>> wizardStart(WSPacket request);
    // "engine:create" (on success) and "wizard:result", in this order.
    boost::asio::awaitable<std::vector<WSPacket>> wizardExecute(WSPacket request);

    // The usual places first, then the login shell's PATH (where apt's
    // /usr/bin/gh is).
    boost::asio::awaitable<std::optional<std::string>> findGhPath() const;
    boost::asio::awaitable<ToolResult> runTool(std::string path, std::vector<std::string> arguments,
                                               std::string folder);

    // The project folder of a plan, or nothing when it is not below the home
    // folder.
    std::optional<std::string> projectFolder(const std::string& suggestedPath) const;
    static std::string buildPrompt(const ProjectWizardConfig& config);
    // The first `count` user-perceived characters.
    static std::string firstCharacters(std::string_view text, std::size_t count);

private:
    explicit ProjectWizard(Services services);

    PermissionMode permissionFor(AIEngineType type) const;
    boost::asio::awaitable<std::vector<WSPacket>> execute(WSPacket request);

    // What a session's failure handler reported for the turn that ends
    // next; touched on the driver's actor only.
    using TurnFailure = std::shared_ptr<std::optional<std::string>>;
    static boost::asio::awaitable<TurnFailure> watchFailures(const std::shared_ptr<agents::AIEngine>& engine);

    // The build session's events.
    agents::PacedOutputHandler onWizardClaudeOutput(std::string sessionId);
    agents::CompleteHandler onWizardClaudeComplete(std::string sessionId, std::string projectName, Uuid workspaceId,
                                                   TurnFailure failure);
    agents::AskUserHandler onWizardClaudeAskUser(std::string sessionId, std::string projectName, Uuid workspaceId);
    // A Claude tool-permission request goes to the phone as the question of
    // an agent session, answered through "engine:user_response"; the build
    // session's also waits in the books and its task row.
    agents::PermissionRequestHandler onWizardClaudePermission(std::string sessionId, std::string projectName,
                                                              std::optional<Uuid> workspaceId);
    // Installs it on Claude sessions; other engines have none.
    boost::asio::awaitable<void> handlePermissions(const std::shared_ptr<agents::AIEngine>& engine,
                                                   agents::PermissionRequestHandler handler);
    agents::StatusUpdateHandler onWizardStatus(std::string sessionId);
    agents::PacedOutputHandler onWizardEngineOutput(std::string sessionId, std::string engineType);
    agents::CompleteHandler onWizardEngineComplete(std::string sessionId, std::string engineType, TurnFailure failure);
    // A Codex, Gemini or generic session's question or approval goes to the
    // phone, answered through "engine:user_response"; the build session's
    // (`keep`) also waits in the books for replay.
    agents::AskUserHandler onWizardEngineAskUser(std::string sessionId, std::string engineType, bool keep);
    // Starts the engine and waits for it: the reason when it failed, and
    // then the session is gone from the registry.
    boost::asio::awaitable<std::optional<std::string>> startEngine(std::shared_ptr<agents::AIEngine> engine,
                                                                   std::string sessionId, bool claude);
    // Starts the engine on its own, then sends `text` once it has started;
    // a failed start goes to `onStartFailure` with its reason instead.
    void startThenSend(std::shared_ptr<agents::AIEngine> engine, std::string sessionId, std::string text,
                       std::function<void(std::string reason)> onStartFailure);
    // Runs `work` on the main actor while the wizard exists.
    void onMain(std::function<boost::asio::awaitable<void>(ProjectWizard& self)> work);

    Services services_;
};

}  // namespace bexil::workspace
