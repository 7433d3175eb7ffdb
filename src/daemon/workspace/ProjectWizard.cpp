#include "daemon/workspace/ProjectWizard.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/workspace/ReplyBudget.hpp"
#include "daemon/workspace/ReplyText.hpp"
#include "platform/ExecutableFile.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool existsAt(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The wizard's planning session: what its output callback collected, and
// whether its one exchange has ended. Touched on the driver's actor only.
struct Exchange {
    std::string response;
    bool ended = false;
};

}  // namespace

ProjectWizard::ProjectWizard(Services services) : services_(std::move(services)) {}

std::shared_ptr<ProjectWizard> ProjectWizard::create(Services services) {
    return std::shared_ptr<ProjectWizard>(new ProjectWizard(std::move(services)));
}

std::string ProjectWizard::firstCharacters(std::string_view text, std::size_t count) {
    return std::string(cutText(text, count, std::numeric_limits<std::size_t>::max()).text);
}

asio::awaitable<std::optional<std::string>> ProjectWizard::findGhPath() const {
    std::vector<std::string> candidates = services_.ghCandidates;
    if (candidates.empty())
        candidates = {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", services_.homeFolder + "/.local/bin/gh"};
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) co_return candidate;
    if (!services_.findOnLoginPath || !services_.blocking) co_return std::nullopt;
    auto lookup = services_.findOnLoginPath;
    auto asking = runOn(services_.blocking, [lookup]() -> std::optional<std::string> {
        auto found = lookup("gh");
        if (found && isExecutableFile(*found)) return found;
        return std::nullopt;
    });
    co_return co_await std::move(asking);
}

asio::awaitable<ProjectWizard::ToolResult> ProjectWizard::runTool(std::string path, std::vector<std::string> arguments,
                                                                  std::string folder) {
    std::string name = lastComponent(path);
    std::string executable = path;
    for (const auto& candidate : {path, "/opt/homebrew/bin/" + name, "/usr/bin/" + name}) {
        if (existsAt(candidate)) {
            executable = candidate;
            break;
        }
    }
    ProcessCommand command;
    command.executable = executable;
    command.arguments = std::move(arguments);
    command.environment = services_.environment;
    command.workingDirectory = std::move(folder);
    // A tool that wants an answer (a gh login prompt) fails instead of
    // waiting for input nobody can give.
    command.stdinMode = StdioMode::null;
    command.stderrMode = StdioMode::sharedWithStdout;
    ProcessLimits limits;
    auto running = services_.processes.run(std::move(command), limits);
    ProcessOutcome outcome = co_await std::move(running);
    if (outcome.launchError) co_return ToolResult{false, *outcome.launchError};
    co_return ToolResult{outcome.succeeded(), isValidUtf8(outcome.output) ? outcome.output : std::string()};
}

PermissionMode ProjectWizard::permissionFor(AIEngineType type) const {
    if (!services_.profilePermission) return PermissionMode::dangerous;
    return services_.profilePermission(type).value_or(PermissionMode::dangerous);
}

std::optional<std::string> ProjectWizard::projectFolder(const std::string& suggestedPath) const {
    std::string resolved = resolveSymlinks(services_.expand(suggestedPath));
    if (!resolved.starts_with(services_.homeFolder + "/")) return std::nullopt;
    return resolved;
}

std::string ProjectWizard::buildPrompt(const ProjectWizardConfig& config) {
    if (!config.initialPrompt.empty()) return config.initialPrompt;
    std::string dependencies;
    for (const auto& dependency : config.dependencies) dependencies += (dependencies.empty() ? "" : ", ") + dependency;
    return "Create a " + config.framework + " project with " + config.language +
           ". Project: " + config.projectDescription + ". Dependencies: " + dependencies +
           ". Set up the project structure, install dependencies, and create initial files.";
}

asio::awaitable<std::vector<WSPacket>> ProjectWizard::wizardStart(WSPacket request) {
    auto idea = request.value("idea");
    auto systemPrompt = request.value("systemPrompt");
    auto engineText = request.value("engineType");
    auto engineType = engineText ? engineTypeFromRawValue(*engineText) : std::nullopt;
    if (!idea || !systemPrompt || !engineType) {
        services_.log("wizardStart: missing required fields");
        co_return std::vector<WSPacket>{};
    }
    std::string ideaText(*idea);
    services_.log("wizardStart: engine=" + std::string(displayName(*engineType)) +
                  ", idea=" + firstCharacters(ideaText, 80));
    std::vector<WSPacket> packets;
    auto lookingForGh = findGhPath();
    bool ghFound = (co_await std::move(lookingForGh)).has_value();
    packets.emplace_back(WSAction::wizardGhDetected, WSPacket::Payload{{"available", ghFound ? "true" : "false"}});

    std::string sessionId = "wizard-" + newUuidText().substr(0, 8);
    bool claude = *engineType == AIEngineType::claude;
    auto engine = services_.agents.make(*engineType, sessionId, services_.homeFolder,
                                        claude ? std::optional<std::string>(*systemPrompt) : std::nullopt,
                                        permissionFor(*engineType));
    auto adding = services_.agents.add(engine);
    co_await std::move(adding);

    // One question, one answer: the first end of a turn (or, for Claude, a
    // question) answers the phone and ends the session; the completion the
    // ending itself causes answers nothing more. A turn that failed, or a
    // start that failed, answers with its reason.
    auto exchange = std::make_shared<Exchange>();
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    std::string requestId = request.id();
    auto failure = co_await watchFailures(engine);
    // The one answer fits one packet: past that the engine's text is read
    // and dropped, and the answer says it was cut.
    auto onOutput = [exchange](const std::string& text) {
        auto room = static_cast<std::size_t>(WSPacket::kMaxBytes) - exchange->response.size();
        exchange->response.append(text, 0, std::min(room, text.size()));
    };
    auto endExchange = [exchange, weak, requestId, sessionId, claude](std::optional<std::string> failed) {
        if (exchange->ended) return;
        exchange->ended = true;
        auto self = weak.lock();
        if (!self) return;
        WSPacket::Payload payload{{"response", exchange->response}};
        if (failed) payload["error"] = *failed;
        WSPacket answer = ReplyBudget::fit(WSAction::wizardResponse, requestId, std::move(payload), {"response"});
        self->onMain([answer, sessionId, claude](ProjectWizard& wizard) -> asio::awaitable<void> {
            wizard.services_.sendToLastActiveClient(answer, nullptr);
            auto removing = wizard.services_.agents.remove(sessionId, claude);
            co_await std::move(removing);
        });
    };
    auto onComplete = [endExchange, failure](const std::string&) {
        endExchange(std::exchange(*failure, std::nullopt));
    };
    auto setting = engine->setCallbacks(onOutput, onComplete);
    co_await std::move(setting);
    auto answering = engine->setPacedOutputHandler([onOutput](const std::string& text, SendReceipt receipt) {
        letGo(receipt, Unpaced::oneAnswer);
        onOutput(text);
    });
    co_await std::move(answering);

    if (claude) {
        auto asking = engine->setAskUserHandler(
            [endExchange](const std::string&, const std::vector<std::string>&) { endExchange(std::nullopt); });
        co_await std::move(asking);
        // In safe mode the agent asks before it uses a tool: never in vain.
        auto permitting = handlePermissions(engine, onWizardClaudePermission(sessionId, "", std::nullopt));
        co_await std::move(permitting);
        startThenSend(engine, sessionId, ideaText, [weak, sessionId, exchange, endExchange](std::string reason) {
            if (auto self = weak.lock()) self->services_.log("wizardStart error: " + reason);
            // The start's own text is no answer.
            exchange->response.clear();
            endExchange(std::move(reason));
        });
        co_return packets;
    }

    auto asking = engine->setAskUserHandler(onWizardEngineAskUser(sessionId, std::string(*engineText), false));
    co_await std::move(asking);
    auto starting = startEngine(engine, sessionId, false);
    auto failed = co_await std::move(starting);
    if (failed) {
        services_.log("wizardStart error: " + *failed);
        packets.emplace_back(WSAction::wizardResponse, WSPacket::Payload{{"response", ""}, {"error", *failed}},
                             request.id());
        co_return packets;
    }
    auto finding = services_.agents.find(sessionId, false);
    auto found = co_await std::move(finding);
    if (found) {
        auto sending = found->sendMessage(ideaText);
        co_await std::move(sending);
    }
    co_return packets;
}

asio::awaitable<std::optional<std::string>> ProjectWizard::startEngine(std::shared_ptr<agents::AIEngine> engine,
                                                                       std::string sessionId, bool claude) {
    auto starting = outcomeOf([&] { return engine->start(); });
    auto started = co_await std::move(starting);
    auto failure = std::move(started.failure);
    if (failure && failure->empty()) failure = "The agent could not start";
    if (failure) {
        // A session that never started is no session to find later.
        auto removing = services_.agents.remove(std::move(sessionId), claude);
        co_await std::move(removing);
    }
    co_return failure;
}

void ProjectWizard::startThenSend(std::shared_ptr<agents::AIEngine> engine, std::string sessionId, std::string text,
                                  std::function<void(std::string reason)> onStartFailure) {
    asio::co_spawn(
        services_.main,
        [engine = std::move(engine), weak = weak_from_this(), sessionId = std::move(sessionId), text = std::move(text),
         onStartFailure = std::move(onStartFailure)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            auto starting = self->startEngine(engine, sessionId, true);
            auto failed = co_await std::move(starting);
            if (failed) {
                onStartFailure(*failed);
                co_return;
            }
            auto finding = self->services_.agents.find(sessionId, true);
            auto found = co_await std::move(finding);
            if (!found) co_return;
            auto sending = found->sendMessage(text);
            co_await std::move(sending);
        },
        asio::detached);
}

asio::awaitable<std::vector<WSPacket>> ProjectWizard::wizardExecute(WSPacket request) {
    if (!request.value("config") || !request.value("engineType") || !request.value("machineId")) {
        services_.log("wizardExecute: missing required fields");
        co_return std::vector<WSPacket>{
            WSPacket(WSAction::wizardResult,
                     WSPacket::Payload{{"success", "false"}, {"error", "missing required fields"}}, request.id())};
    }
    auto executing = outcomeOf([&] { return execute(request); });
    auto executed = co_await std::move(executing);
    if (executed.value) co_return std::move(*executed.value);
    const auto& failure = *executed.failure;
    services_.log("wizardExecute error: " + failure);
    co_return std::vector<WSPacket>{
        WSPacket(WSAction::wizardResult, WSPacket::Payload{{"success", "false"}, {"error", failure}}, request.id())};
}

asio::awaitable<std::vector<WSPacket>> ProjectWizard::execute(WSPacket request) {
    std::string engineText(*request.value("engineType"));
    std::string machineId(*request.value("machineId"));
    bool createGitHub = request.value("createGitHub") == std::optional<std::string_view>("true");
    ProjectWizardConfig config = ProjectWizardConfig::fromJSONString(*request.value("config"));

    auto folderChecked = projectFolder(config.suggestedPath);
    if (!folderChecked) {
        services_.log("wizardExecute: blocked path outside home dir: " + services_.expand(config.suggestedPath));
        co_return std::vector<WSPacket>{WSPacket(
            WSAction::wizardResult,
            WSPacket::Payload{{"success", "false"}, {"error", "Project path must be within your home directory"}},
            request.id())};
    }
    std::string folder = *folderChecked;
    services_.log("wizardExecute: creating project '" + config.projectName + "' at " + folder);
    fs::create_directories(folder);

    auto initialising = runTool(services_.git, {"init"}, folder);
    ToolResult init = co_await std::move(initialising);
    services_.log("wizardExecute: git init: " + (init.success ? std::string("ok") : init.output));

    if (createGitHub) {
        auto finding = findGhPath();
        if (auto gh = co_await std::move(finding)) {
            // The options come before the end-of-options marker, so a project
            // name that begins with "-" stays a name.
            auto creating =
                runTool(*gh, {"repo", "create", "--private", "--source=.", "--remote=origin", "--", config.projectName},
                        folder);
            ToolResult created = co_await std::move(creating);
            services_.log("wizardExecute: gh repo create: " + (created.success ? std::string("ok") : created.output));
        }
    }

    std::optional<Uuid> userId;
    try {
        auto asking = services_.currentUserId();
        userId = co_await std::move(asking);
    } catch (const std::exception&) {
        // No user id, whatever the reason, ends in "No auth session" below.
    }
    if (!userId) throw std::runtime_error("No auth session");

    boost::json::object row;
    row["user_id"] = uuidUpper(*userId);
    row["machine_id"] = machineId;
    row["name"] = config.projectName;
    row["local_path"] = config.suggestedPath;
    row["stack"] = config.stack;
    if (config.initialPrompt.empty())
        row["ai_context"] = nullptr;
    else
        row["ai_context"] = config.initialPrompt;
    auto inserting = services_.insertWorkspace(std::move(row));
    Workspace workspace = co_await std::move(inserting);
    std::string workspaceId = uuidUpper(workspace.id);
    services_.log("wizardExecute: workspace created: " + workspaceId);

    std::string prompt = buildPrompt(config);
    AIEngineType type = engineTypeFromRawValue(engineText).value_or(AIEngineType::claude);
    PermissionMode mode = permissionFor(type);
    std::string sessionId = newUuidText();
    std::string taskEngine;

    // Every engine's session starts before the phone hears of it, so a start
    // that fails answers this request as a failure.
    bool claude = type == AIEngineType::claude;
    auto engine = services_.agents.make(
        type, sessionId, folder,
        claude && !config.initialPrompt.empty() ? std::optional<std::string>(config.initialPrompt) : std::nullopt,
        mode);
    auto adding = services_.agents.add(engine);
    co_await std::move(adding);
    auto failure = co_await watchFailures(engine);
    // Text an engine reports outside a chunk of its output (a start error)
    // carries no receipt.
    auto unpaced = [](agents::PacedOutputHandler paced) -> agents::OutputHandler {
        return [paced = std::move(paced)](const std::string& text) { paced(text, nullptr); };
    };
    if (claude) {
        auto output = onWizardClaudeOutput(sessionId);
        auto setting = engine->setCallbacks(
            unpaced(output), onWizardClaudeComplete(sessionId, config.projectName, workspace.id, failure));
        co_await std::move(setting);
        auto pacing = engine->setPacedOutputHandler(std::move(output));
        co_await std::move(pacing);
        auto asking = engine->setAskUserHandler(onWizardClaudeAskUser(sessionId, config.projectName, workspace.id));
        co_await std::move(asking);
        auto permitting =
            handlePermissions(engine, onWizardClaudePermission(sessionId, config.projectName, workspace.id));
        co_await std::move(permitting);
        taskEngine = "claude";
    } else {
        auto output = onWizardEngineOutput(sessionId, engineText);
        auto setting = engine->setCallbacks(unpaced(output), onWizardEngineComplete(sessionId, engineText, failure));
        co_await std::move(setting);
        auto pacing = engine->setPacedOutputHandler(std::move(output));
        co_await std::move(pacing);
        auto asking = engine->setAskUserHandler(onWizardEngineAskUser(sessionId, engineText, true));
        co_await std::move(asking);
        taskEngine = engineText;
    }
    auto starting = startEngine(engine, sessionId, claude);
    if (auto failed = co_await std::move(starting)) throw std::runtime_error(*failed);
    auto status = services_.agents.setStatusHandler(sessionId, claude, onWizardStatus(sessionId));
    co_await std::move(status);
    auto finding = services_.agents.find(sessionId, claude);
    if (auto found = co_await std::move(finding)) {
        auto sending = found->sendMessage(prompt);
        co_await std::move(sending);
    }

    auto tasking = services_.createTask(workspace.id, "wizard-" + sessionId.substr(0, 8), firstCharacters(prompt, 200),
                                        sessionId, taskEngine);
    std::optional<Uuid> taskId = co_await std::move(tasking);
    if (taskId) services_.setSessionTask(sessionId, *taskId);

    std::vector<WSPacket> packets;
    packets.emplace_back(
        WSAction::engineCreate,
        WSPacket::Payload{{"sessionId", sessionId}, {"engineType", engineText}, {"workspaceId", workspaceId}});
    packets.emplace_back(WSAction::wizardResult, WSPacket::Payload{{"success", "true"}, {"workspaceId", workspaceId}},
                         request.id());
    co_return packets;
}

}  // namespace bexil::workspace
