/*
 * Answers the phone's workspace requests by turning each packet into calls on the scanner,
 * orchestrator, session registry or analyzer, and the results into reply packets. Handlers return
 * their packets instead of sending them, and replies carry the request's id so that they can be
 * matched to it. A request that lacks a required field gets an empty list, hence no reply.
 * Failures of setup and start become error packets. Output of a started session takes another way:
 * it is forwarded through callbacks, long after the handler has returned.
 */
#include "daemon/workspace/WorkspaceRequests.hpp"

#include "daemon/workspace/RepoAnalyzer.hpp"
#include "daemon/workspace/ScannedRepo.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

WSPacket errorPacket(const WSPacket& request, std::string message) {
    return WSPacket(WSAction::error, WSPacket::Payload{{"message", std::move(message)}}, request.id());
}

std::string orUnknown(const std::optional<std::string>& value) { return value ? *value : "?"; }

}  // namespace

WorkspaceRequests::WorkspaceRequests(Services services) : services_(std::move(services)) {}

asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::scanRepos(std::string clientId, WSPacket request) {
    services_.log("scanRepos: starting scan for client " + clientId);
    // Owned by this coroutine, so the scanner lives through the suspension and can still be asked
    // about git afterwards.
    std::unique_ptr<RepoScanner> scanner = services_.makeScanner();
    auto scanning = scanner->scan();
    std::vector<ScannedRepo> repos = co_await std::move(scanning);
    bool gitInstalled = scanner->gitAvailable();
    services_.log("scanRepos: found " + std::to_string(repos.size()) +
                  " repos, git installed: " + (gitInstalled ? "true" : "false"));
    // A repository whose name or path is not UTF-8 cannot be named to the
    // phone, nor opened by a path the phone sends back: it is left out, and
    // hides nothing else.
    auto unnamable = [](const ScannedRepo& repo) {
        auto valid = [](const std::optional<std::string>& text) { return !text || isValidUtf8(*text); };
        return !isValidUtf8(repo.name) || !isValidUtf8(repo.path) || !valid(repo.remoteUrl) ||
               !valid(repo.currentBranch) || !valid(repo.stack);
    };
    // Must come before the encoding: one invalid string would otherwise cost the phone the whole
    // list.
    if (auto left = std::erase_if(repos, unnamable))
        services_.log("scanRepos: left out " + std::to_string(left) + " repos whose names are not UTF-8");
    WSPacket::Payload payload;
    std::string text;
    // A list that cannot be encoded is still answered, with an "error" field in place of "repos",
    // so the phone is not left waiting.
    try {
        text = ScannedRepo::encodeList(repos);
    } catch (const std::exception& e) {
        services_.log(std::string("scanRepos: encoding error: ") + e.what());
        payload["error"] = std::string("Encoding error: ") + e.what();
        co_return Packets{WSPacket(WSAction::workspaceScanResult, std::move(payload), request.id())};
    }
    if (!isValidUtf8(text)) {
        services_.log("scanRepos: failed to convert encoded data to UTF-8 string");
        payload["error"] = "Failed to encode repos";
    } else {
        payload["repos"] = std::move(text);
        // Present only when git is missing; a reply without the field means that git was found.
        if (!gitInstalled) payload["git_missing"] = "true";
    }
    co_return Packets{WSPacket(WSAction::workspaceScanResult, std::move(payload), request.id())};
}

// The name must be present but is not used further; the folder comes from the path alone. The
// reply is sent once clone and install are over, which can take long.
asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::create(WSPacket request) {
    auto name = request.value("name");
    auto path = request.value("path");
    if (!name || !path) co_return Packets{};
    std::optional<std::string> repoUrl;
    if (auto url = request.value("repoUrl")) repoUrl = std::string(*url);
    std::string message;
    try {
        auto setting = services_.orchestrator.setupWorkspace(repoUrl, std::string(*path));
        WorkspaceOrchestrator::Setup setup = co_await std::move(setting);
        co_return Packets{WSPacket(WSAction::workspaceCreate,
                                   WSPacket::Payload{{"sessionId", setup.sessionId},
                                                     {"stack", setup.stack.value_or("unknown")},
                                                     {"devCommand", setup.suggestedCommand.value_or("")},
                                                     {"status", "ready"}},
                                   request.id())};
    } catch (const std::exception& e) {
        message = e.what();
    }
    co_return Packets{errorPacket(request, std::move(message))};
}

asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::list(std::string clientId, WSPacket request) {
    auto listing = services_.registry.sessionIds();
    std::vector<std::string> ids = co_await std::move(listing);
    std::string joined;
    // Two sessions "a" and "b" give "a,b"; with no session the field is an empty text.
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    Packets packets{WSPacket(WSAction::workspaceList, WSPacket::Payload{{"sessions", joined}}, request.id())};
    std::vector<WSPacket> stored = services_.storedSessionEvents();
    if (!stored.empty()) {
        services_.log("Replaying " + std::to_string(stored.size()) + " missed session events to " + clientId);
        // Appended behind the list packet, so the phone learns which sessions exist before it gets
        // their events.
        for (auto& packet : stored) packets.push_back(std::move(packet));
    }
    co_return packets;
}

// Works in a fixed order: register the folder, settle the sudo password, then open the session. An
// early end at the password therefore leaves no shell running.
asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::start(WSPacket request) {
    auto pathValue = request.value("path");
    if (!pathValue) co_return Packets{};
    std::string path(*pathValue);
    std::optional<std::string> devCommand;
    if (auto command = request.value("devCommand")) devCommand = std::string(*command);

    // Registered first: a later failure leaves the folder reachable.
    services_.registerWorkspacePath(registrationPath(path, services_.expand));

    std::optional<std::string> password;
    // Without a command in the request there is nothing to prepare, and the orchestrator falls
    // back on the analysed suggestion.
    if (devCommand) {
        auto preparing = services_.sudo.prepareCommand(*devCommand, services_.expand(path));
        std::optional<PreparedCommand> prepared = co_await std::move(preparing);
        // Nothing prepared means that the password was cancelled, which is reported as a sudo
        // result and not as an error.
        if (!prepared) {
            services_.log("workspaceStart: sudo password cancelled");
            co_return Packets{WSPacket(WSAction::sudoResult, WSPacket::Payload{{"status", "cancelled"}}, request.id())};
        }
        devCommand = std::move(prepared->command);
        // Kept apart from the command text and handed on as private input, so it is not part of
        // the line that is typed.
        password = std::move(prepared->password);
    }

    // The forwarding is in place before the command is typed, so none of its
    // output is lost; chunks go out in the order the session reads them.
    auto watch = services_.watchForSudoPrompt;
    // Both callbacks are copied into the handler below, because the session goes on calling it
    // after this coroutine has ended.
    auto forward = services_.sendPacedToLastActiveClient;
    auto onOutput = [watch, forward](const std::string& sessionId, std::string_view chunk, SendReceipt receipt) {
        // The watcher is optional and sees a chunk before it is forwarded. It gets a copy of the
        // receipt, while the forwarded packet takes the original.
        if (watch) watch(sessionId, std::string(chunk), receipt);
        forward(WSPacket(WSAction::terminalOutput,
                         WSPacket::Payload{{"sessionId", sessionId}, {"output", std::string(chunk)}}),
                std::move(receipt));
    };
    // Turns an exception into a failure text, so the error packet is built in the ordinary flow.
    // The lambda refers to locals of this coroutine, which stay alive because the result is
    // awaited right here.
    auto starting = outcomeOf(
        [&] { return services_.orchestrator.startWorkspace(path, devCommand, std::move(password), onOutput); });
    auto started = co_await std::move(starting);
    if (started.failure) co_return Packets{errorPacket(request, std::move(*started.failure))};
    co_return Packets{WSPacket(WSAction::workspaceStart,
                               WSPacket::Payload{{"sessionId", *started.value}, {"status", "running"}}, request.id())};
}

asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::stop(WSPacket request) {
    auto id = request.value("sessionId");
    if (!id) co_return Packets{};
    std::string sessionId(*id);
    // The result of the removal is not looked at; the "idle" reply goes out once it has finished.
    auto removing = services_.registry.remove(sessionId);
    co_await std::move(removing);
    co_return Packets{WSPacket(WSAction::workspaceStop, WSPacket::Payload{{"sessionId", sessionId}, {"status", "idle"}},
                               request.id())};
}

asio::awaitable<WorkspaceRequests::Packets> WorkspaceRequests::repoAnalyze(WSPacket request) {
    auto pathValue = request.value("path");
    if (!pathValue) {
        services_.log("repoAnalyze: missing path");
        co_return Packets{};
    }
    std::string path(*pathValue);
    auto expand = services_.expand;
    // Runs on the blocking executor because it reads files; path and expander are captured by copy
    // for use on that thread.
    auto analysing = runOn(services_.blocking, [expand, path] { return RepoAnalyzer(expand).analyze(path, true); });
    RepoAnalysis analysis = co_await std::move(analysing);
    Packets packets;
    // The JSON text is made before the packet is added, so a failure leaves the list empty: the
    // request then gets no reply, only a log line.
    try {
        packets.emplace_back(WSAction::repoAnalysis, WSPacket::Payload{{"analysis", analysis.jsonString()}},
                             request.id());
    } catch (const std::exception& e) {
        services_.log("repoAnalyze: the analysis of " + path + " cannot be sent: " + e.what());
    }
    services_.log("repoAnalyze: " + path + " \u2192 lang=" + orUnknown(analysis.language) +
                  ", fw=" + orUnknown(analysis.framework) + ", cmd=" + orUnknown(analysis.suggestedCommand));
    co_return packets;
}

}  // namespace bexil::workspace
