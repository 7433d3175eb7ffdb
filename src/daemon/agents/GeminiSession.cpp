/*
 * Drives one Gemini CLI child through a chain of JSON-RPC requests, where the answer to each
 * request sends the next: initialize, authenticate if needed, create the session, set its mode.
 * After that it runs one prompt at a time and forwards the updates to the phone. Prompts that come
 * too early wait, the first in its own slot and later ones in a queue, and each finished prompt
 * sends the next. Permission requests from the CLI are kept by id until the phone answers. Two
 * timers watch a prompt that gets no reply, and the state, the queues and the timers are all used
 * on the strand.
 */
#include "daemon/agents/GeminiSession.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/AgentTokenUsage.hpp"
#include "daemon/agents/GeminiPermissions.hpp"
#include "platform/ProcessSignals.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

const std::string kFailureMarker = "\xE2\x9D\x8C ";              // U+274C
const std::string kThoughtMarker = "\xF0\x9F\x92\xAD ";          // U+1F4AD
const std::string kToolMarker = "\xF0\x9F\x94\xA7 ";             // U+1F527
const std::string kWarningMarker = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F
const std::string kDash = "\xE2\x80\x94";                        // U+2014

// Settings and .env files are small; anything larger is not read.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// Gives nothing for a path that is missing, not a regular file, too large or unreadable. An empty
// file gives an empty string, which still counts as found.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxConfigBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// NAME=VALUE lines, "export " allowed, values in quotes unquoted, "#" lines
// skipped.
EnvironmentMap parseDotEnv(std::string_view text) {
    EnvironmentMap variables;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text::trimWhitespaceAndNewlines(text.substr(0, end));
        // Moves past this line before any check can `continue`, so each round consumes input and
        // the loop ends; the last line needs no newline.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("export ")) line = text::trimWhitespaceAndNewlines(line.substr(7));
        auto equals = line.find('=');
        // A line without "=" or with nothing before it sets no variable.
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos || equals == 0) continue;
        auto name = text::trimWhitespaceAndNewlines(line.substr(0, equals));
        auto value = text::trimWhitespaceAndNewlines(line.substr(equals + 1));
        // Strips one matching pair: `export KEY="a b"` gives KEY the value a b. The size check
        // keeps a lone quote character from being taken as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // When a name appears twice, the later line wins.
        variables[std::string(name)] = std::string(value);
    }
    return variables;
}

// The sign-in type the user chose in Gemini CLI's own settings.
std::optional<std::string> selectedAuthType(const std::string& home) {
    auto text = readSmallFile(std::filesystem::path(home) / ".gemini/settings.json");
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    // With an error code, malformed settings yield no choice instead of an exception.
    auto parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const auto& settings = parsed.get_object();
    if (auto* security = json::objectMember(settings, "security"))
        if (auto* auth = json::objectMember(*security, "auth"))
            if (auto type = json::stringMember(*auth, "selectedType")) return std::string(*type);
    // Consulted when the nested security.auth.selectedType is absent or not a string.
    if (auto type = json::stringMember(settings, "selectedAuthType")) return std::string(*type);
    return std::nullopt;
}

}  // namespace

// Takes the variables of the first file found and merges nothing. The search goes from the folder
// up to the root, then to the home directory; in each directory .gemini/.env comes before .env.
// For /home/u/app it tries /home/u/app, /home/u, /home and /, so a nearer file hides a farther one
// completely, even if it is empty.
EnvironmentMap GeminiSession::dotEnvVariables(const std::string& folder, const std::string& home) {
    namespace fs = std::filesystem;
    auto found = [](const fs::path& dir) -> std::optional<std::string> {
        for (auto name : {".gemini/.env", ".env"})
            if (auto text = readSmallFile(dir / name)) return text;
        return std::nullopt;
    };
    if (!folder.empty()) {
        for (fs::path dir = fs::path(folder).lexically_normal();; dir = dir.parent_path()) {
            if (auto text = found(dir)) return parseDotEnv(*text);
            // Tested after the directory was searched, so the root is searched too. A relative
            // path runs out of parents and ends on the empty path.
            if (dir == dir.root_path() || dir.empty()) break;
        }
    }
    if (auto text = found(home)) return parseDotEnv(*text);
    return {};
}

const char* GeminiSession::stateName(SessionState state) {
    switch (state) {
    case SessionState::launching: return "launching";
    case SessionState::initializing: return "initializing";
    case SessionState::authenticating: return "authenticating";
    case SessionState::creatingSession: return "creatingSession";
    case SessionState::settingMode: return "settingMode";
    case SessionState::ready: return "ready";
    case SessionState::prompting: return "prompting";
    }
    return "launching";
}

GeminiSession::GeminiSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                             AgentSessionContext context)
    : JsonRpcAgentSession("GeminiSession", std::move(id), std::move(workspacePath), permissionMode, std::move(context),
                          100, JsonRpcWriter{.jsonrpc2 = true}) {}

std::shared_ptr<GeminiSession> GeminiSession::create(std::string id, std::string workspacePath,
                                                     PermissionMode permissionMode, AgentSessionContext context) {
    // The session needs a shared owner, because launching and the timers take `weak_from_this()`,
    // which is empty without one.
    return std::shared_ptr<GeminiSession>(
        new GeminiSession(std::move(id), std::move(workspacePath), permissionMode, std::move(context)));
}

GeminiSession::~GeminiSession() = default;

void GeminiSession::askUserHandlerSet() { log("askUser handler set"); }

std::optional<std::string> GeminiSession::findGeminiCLI() const {
    auto home = realHome();
    return findCLI("findGeminiCLI", {home + "/.local/bin/gemini", "/usr/local/bin/gemini", "/usr/bin/gemini"});
}

const std::vector<std::string>& GeminiSession::signInVariables() {
    static const std::vector<std::string> names{"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI",
                                                "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION"};
    return names;
}

EngineActor::ProgramLookup GeminiSession::startLookup() {
    // Both ask the login shell, so both run off the strand; the strand
    // waits for them within this turn.
    return [this]() -> std::optional<std::string> {
        // Filled before `startNow` puts it into the child's environment, and read again by
        // `chooseAuthMethod` when the CLI has answered "initialize". Without a path finder it is
        // emptied.
        loginShellVariables_ =
            context_.pathFinder ? context_.pathFinder->loginShellVariables(signInVariables()) : EnvironmentMap{};
        return findGeminiCLI();
    };
}

void GeminiSession::startNow() {
    auto geminiPath = programToLaunch();
    // The sign-in read from the login shell and the CLI's own .env file
    // reaches the CLI even where it would not read them itself; the
    // daemon's variables win, then the login shell's.
    auto environment = AgentEnvironment::launchEnvironment(context_.host, context_.pathFinder, geminiPath);
    // `try_emplace` leaves a name that is already there, so the order of these loops is the
    // precedence. A name that the launch environment holds with an empty value also hides the
    // later sources.
    for (auto& [name, value] : loginShellVariables_) environment.try_emplace(name, value);
    // The tilde must be expanded first, since the .env search walks the path's parents literally.
    auto folder = AgentEnvironment::expandTilde(workspacePath_, context_.host.homeDirectory);
    for (auto& [name, value] : dotEnvVariables(folder, realHome())) environment.try_emplace(name, value);
    launchChild("geminiPath", geminiPath, {"--acp"}, std::move(environment), weak_from_this());
    state_ = SessionState::initializing;
    emit(greeting(AIEngineType::gemini) + "\n");
    // Opens the chain; the remaining requests of the opening are sent by `handleResponse` as the
    // answers come in.
    sendRequest("initialize", {{"protocolVersion", 1}, {"clientInfo", {{"name", "bexil_macos"}, {"version", "1.0"}}}});
}

// --- writing ---

void GeminiSession::sendResponse(std::int64_t id, const boost::json::object& result) {
    if (!hasStdinPipe_) return;
    log(">>> response id=" + std::to_string(id));
    writeJSON(writer_.response(id, result));
}

// --- reading ---

void GeminiSession::handleErrorResponse(const JsonRpcMessage& message) {
    log("<<< error id=" + message.idText() + " message=" + message.errorMessage);
    // Takes the request out of the pending ones and tells which method failed. An error without an
    // id, or with one that is not pending, leaves `method` empty: it is shown to the phone but
    // ends no prompt.
    auto method = message.id ? takePendingRequest(*message.id) : std::nullopt;
    if (method && (*method == "authenticate" || *method == "session/new" || *method == "session/set_mode")) {
        // The opening failed: the session cannot take prompts.
        failOpening(message.errorMessage.empty() ? "Gemini could not open the session" : message.errorMessage);
        return;
    }
    // This error belongs to a prompt that `giveUpWaiting` has already finished. Finishing again
    // would end the prompt now running in its place.
    if (method && *method == "session/prompt" && abandonedPrompts_ > 0) {
        --abandonedPrompts_;
        return;
    }
    bool wasPrompt = method && *method == "session/prompt";
    // A failed prompt says so once, as its completion.
    if (!wasPrompt) emit(kFailureMarker + message.errorMessage + "\n");
    if (!method) return;
    // A failed prompt still ends, so the phone sees the turn finish and the
    // prompts waiting behind it go out.
    if (wasPrompt)
        finishPrompt(message.errorMessage.empty() ? std::string("Gemini could not run the prompt")
                                                  : text::readableFailure(message.errorMessage));
}

void GeminiSession::handleResponse(const std::string& method, const boost::json::value& result) {
    if (method == "initialize") {
        std::vector<std::string> offered;
        // Separates a CLI that lists no methods because it needs no sign-in (an empty array) from
        // one that does not send the list at all. The first goes straight to session/new, the
        // second gets the known methods below.
        bool listed = false;
        if (auto* object = result.if_object())
            if (auto* methods = json::arrayMember(*object, "authMethods")) {
                listed = true;
                for (auto& m : *methods)
                    if (auto* entry = m.if_object())
                        if (auto id = json::stringMember(*entry, "id")) offered.emplace_back(*id);
            }
        if (listed && offered.empty()) {
            log("handleResponse: initialized " + kDash + " no sign-in needed");
            state_ = SessionState::creatingSession;
            sendRequest("session/new", {{"cwd", expandedPath_}, {"mcpServers", boost::json::array{}}});
            return;
        }
        // A CLI that lists no methods takes the known ones; an OAuth login
        // is what it had before it could be told anything else.
        if (!listed) offered = {"vertex-ai", "gemini-api-key", "oauth-personal"};
        auto chosen = chooseAuthMethod(context_.host, offered, expandedPath_, loginShellVariables_);
        // A CLI that sent no list still gets a try with the OAuth login. One that did send a list
        // is not offered a method on a guess, and the opening fails with instructions instead.
        if (!chosen && !listed) chosen = "oauth-personal";
        if (!chosen) {
            failOpening(
                "Gemini CLI has no sign-in to use: set GEMINI_API_KEY, set up Vertex AI, or log in with "
                "`gemini` once");
            return;
        }
        log("handleResponse: initialized " + kDash + " authenticating with " + *chosen);
        state_ = SessionState::authenticating;
        sendRequest("authenticate", {{"methodId", *chosen}});
    } else if (method == "authenticate") {
        log("handleResponse: authenticated " + kDash + " creating session");
        state_ = SessionState::creatingSession;
        sendRequest("session/new", {{"cwd", expandedPath_}, {"mcpServers", boost::json::array{}}});
    } else if (method == "session/new") {
        auto sessionId = result.is_object() ? json::stringMember(result.get_object(), "sessionId") : std::nullopt;
        if (!sessionId) {
            log("handleResponse: session/new " + kDash + " could not parse sessionId");
            emit(kFailureMarker + "Failed to create Gemini session\n");
            return;
        }
        sessionId_ = std::string(*sessionId);
        log("handleResponse: session created id=" + *sessionId_);
        // Keeps a model name for status updates until a prompt's result names another.
        if (auto* models = json::objectMember(result.get_object(), "models"))
            if (auto current = json::stringMember(*models, "currentModelId")) lastModel_ = std::string(*current);
        // Not ready yet: prompts still have to wait, or they could run before the permission mode
        // is in force.
        state_ = SessionState::settingMode;
        sendRequest("session/set_mode",
                    {{"sessionId", *sessionId_},
                     {"modeId", permissionMode_ == PermissionMode::dangerous ? "yolo" : "default"}});
    } else if (method == "session/set_mode") {
        log("handleResponse: mode set " + kDash + " session ready");
        state_ = SessionState::ready;
        if (pendingFirstMessage_) {
            // The slot is emptied before sending. Of prompts A, B and C sent during the opening, A
            // sits in the slot and B and C in the queue; A goes out here, B when A finishes, then
            // C.
            auto text = std::move(*pendingFirstMessage_);
            pendingFirstMessage_.reset();
            sendMessageNow(text);
        }
    } else if (method == "session/prompt" && abandonedPrompts_ > 0) {
        // The answer to a prompt that was given up on is just counted off: its turn has already
        // ended at the phone, and its usage is not reported.
        --abandonedPrompts_;
    } else if (method == "session/prompt") {
        log("handleResponse: prompt completed");
        if (auto usage = AgentTokenUsage::fromGeminiPromptResult(result)) {
            if (usage->model) lastModel_ = *usage->model;
            // Sent ahead of the completion below, with 0 for a count that the result lacks.
            if (onStatusUpdate_)
                onStatusUpdate_(lastModel_, usage->inputTokens.value_or(0), usage->outputTokens.value_or(0),
                                lastContextWindow_);
        }
        finishPrompt();
    } else {
        log("handleResponse: unhandled method=" + method);
    }
}

// Ends the running prompt, with a failure text or as a success, and then sends at most one waiting
// message. That one sets the state back to prompting, and its own end fetches the next, so the
// queue drains one prompt at a time.
void GeminiSession::finishPrompt(std::optional<std::string> failure) {
    // Must come before the sends below, because `sendMessageNow` queues anything that arrives
    // while a prompt is running.
    state_ = SessionState::ready;
    stopWaitingForModel();
    if (failure)
        reportFailure(*failure);
    else if (onComplete_)
        onComplete_("");
    // The answer to the CLI's own question goes ahead of the queued prompts, since it belongs to
    // the turn that just ended.
    if (pendingAnswerMessage_) {
        auto text = std::move(*pendingAnswerMessage_);
        pendingAnswerMessage_.reset();
        sendMessageNow(text);
    } else if (!queuedPrompts_.empty() && state_ == SessionState::ready) {
        auto text = std::move(queuedPrompts_.front());
        queuedPrompts_.pop_front();
        sendMessageNow(text);
    }
}

// Sends the text now or stores it, depending on how far the session is. A prompt that cannot run
// because the opening failed or the session has ended is answered with a failure, so the phone
// does not wait for it.
void GeminiSession::sendMessageNow(const std::string& text) {
    // Has to be the first check: `failOpening` leaves the state at ready, so the code below would
    // otherwise send or store the prompt.
    if (openingFailure_) {
        reportFailure(*openingFailure_);
        return;
    }
    if (!isRunning_) {
        log("sendMessage: dropped " + kDash + " not running");
        if (hasEnded()) reportFailure(endedReason());
        return;
    }
    // Prompts and answers stay out of the log.
    log(std::string("sendMessage: state=") + stateName(state_) + " sessionId=" + (sessionId_ ? *sessionId_ : "nil"));
    if (state_ == SessionState::ready && sessionId_) {
        // Set before the request goes out, so that the next message is queued behind this one.
        state_ = SessionState::prompting;
        startWaitingForModel();
        boost::json::array prompt;
        prompt.emplace_back(boost::json::object{{"type", "text"}, {"text", text}});
        sendRequest("session/prompt", {{"sessionId", *sessionId_}, {"prompt", std::move(prompt)}});
    } else if (state_ == SessionState::ready && pendingFirstMessage_) {
        queuedPrompts_.push_back(text);
    } else if (state_ == SessionState::ready) {
        log("sendMessage: no sessionId, queueing");
        pendingFirstMessage_ = text;
    } else if (state_ == SessionState::prompting) {
        // Only one prompt runs at a time; this one waits its turn instead of
        // taking a slot that nothing would send.
        queuedPrompts_.push_back(text);
    } else if (pendingFirstMessage_) {
        // The opening holds one prompt; the later ones follow it in order.
        queuedPrompts_.push_back(text);
    } else {
        // Reached in the states before ready; the answer to session/set_mode sends it.
        pendingFirstMessage_ = text;
    }
}

// --- updates ---

void GeminiSession::handleNotification(const std::string& method, const boost::json::object& params) {
    if (method != "session/update") {
        log("notification: unhandled method=" + method);
        return;
    }
    auto* update = json::objectMember(params, "update");
    // `handleSessionUpdate` dereferences the kind without a check and relies on this one.
    if (!update || !json::stringMember(*update, "sessionUpdate")) return;
    // The model is answering.
    if (state_ == SessionState::prompting) stopWaitingForModel();
    handleSessionUpdate(*update);
}

void GeminiSession::handleSessionUpdate(const boost::json::object& update) {
    auto kind = *json::stringMember(update, "sessionUpdate");
    // Gives nothing for missing or empty text, so no bare thought marker is shown. The view points
    // into `update`, and the callers copy it at once.
    auto chunkText = [&]() -> std::optional<std::string_view> {
        auto* content = json::objectMember(update, "content");
        if (!content) return std::nullopt;
        auto text = json::stringMember(*content, "text");
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    if (kind == "agent_message_chunk") {
        if (auto text = chunkText()) emit(std::string(*text));
    } else if (kind == "agent_thought_chunk") {
        if (auto text = chunkText()) emit(kThoughtMarker + std::string(*text));
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        std::string toolCallId(json::stringMember(update, "toolCallId").value_or(""));
        // The question reaches the phone through `handlePermissionRequest`; a tool line for it
        // would show it twice.
        if (toolCallId.starts_with("ask_user-")) return;
        auto status = json::stringMember(update, "status").value_or("");
        if (auto title = json::stringMember(update, "title"); title && !title->empty())
            toolTitles_[toolCallId] = std::string(*title);
        // A tool shows once, when it is announced or starts to run; one the
        // user allowed is next heard of only as completed.
        if ((status == "pending" || status == "in_progress" || status == "started" || status == "completed") &&
            shownToolCalls_.insert(toolCallId).second) {
            // The insert succeeds just once per id, so pending, in_progress and completed for one
            // call give a single line. A call with no known title is shown by its id.
            auto title = toolTitles_.find(toolCallId);
            emit(kToolMarker + (title != toolTitles_.end() ? title->second : toolCallId) + "\n");
        } else if (status == "failed") {
            // Does not depend on whether the tool was shown before, so a call that fails at once
            // still shows its texts.
            if (auto* content = json::arrayMember(update, "content")) {
                for (auto& entry : *content) {
                    if (!entry.is_object()) continue;
                    auto* inner = json::objectMember(entry.get_object(), "content");
                    if (!inner) continue;
                    if (auto text = json::stringMember(*inner, "text"))
                        emit(kWarningMarker + std::string(*text) + "\n");
                }
            }
        }
    }
}

// --- the end ---

void GeminiSession::handleExit() {
    log("handleExit: session ended");
    // Still running: nobody asked it to end, so its agent went away.
    const bool unexpected = isRunning_;
    // Cleared after it was read above. `terminateNow` clears it before the child stops, which is
    // how a requested end comes to complete with `kSessionEnded` while an unrequested one is
    // reported as a failure.
    isRunning_ = false;
    stopWaitingForModel();
    sessionId_.reset();
    state_ = SessionState::launching;
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    if (unexpected)
        reportFailure(endedReason());
    else if (onComplete_)
        onComplete_(std::string(kSessionEnded));
}

void GeminiSession::terminateNow() {
    log(std::string("terminate: isRunning=") + flagText(isRunning_));
    if (!isRunning_) return;
    // Must precede `stopChild`, so that `handleExit` sees the end as requested. A second terminate
    // returns at the check above.
    isRunning_ = false;
    stopWaitingForModel();
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    stopChild();
}

// --- permissions and questions ---

void GeminiSession::handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) {
    log("<<< server request id=" + std::to_string(id) + " method=" + method);
    log("handleServerRequest: id=" + std::to_string(id) + " method=" + method);
    if (method == "session/request_permission") {
        handlePermissionRequest(id, params);
        return;
    }
    log("handleServerRequest: unhandled method=" + method);
    if (permissionMode_ == PermissionMode::dangerous)
        sendResponse(id, GeminiPermissions::result(GeminiPermissions::Outcome::proceedOnce));
}

void GeminiSession::handlePermissionRequest(std::int64_t id, const boost::json::object& params) {
    auto call = GeminiPermissions::readToolCall(params);
    log("handlePermissionRequest: id=" + std::to_string(id) + " toolCallId=" + call.toolCallId +
        " isAskUser=" + flagText(call.isAskUser));
    // Recorded before the phone is asked, so that the answer finds its request.
    pendingPermissions_[id] = PendingPermission{id, call.toolCallId, call.isAskUser, call.title};
    // Remembered for the tool's later updates, which may come without a title.
    if (!call.title.empty()) toolTitles_[call.toolCallId] = call.title;

    boost::json::array questions;
    if (!call.isAskUser) {
        // Applies to tools and not to the CLI's questions: those go to the phone even in dangerous
        // mode, because an approval alone would not supply the answer.
        if (permissionMode_ == PermissionMode::dangerous) {
            log("handlePermissionRequest: auto-approving (dangerous mode)");
            pendingPermissions_.erase(id);
            sendResponse(id, GeminiPermissions::result(GeminiPermissions::Outcome::proceedOnce));
            return;
        }
        questions = GeminiPermissions::toolApprovalQuestion(id, call);
        log("handlePermissionRequest: forwarding tool approval to iOS");
    } else {
        questions = GeminiPermissions::askUserQuestion(id, call);
        log("handlePermissionRequest: forwarding ask-user to iOS");
    }
    // The answer returns through `respondToGeminiPermissionNow` when it names the request, or
    // through `respondToQuestionNow` when it does not.
    if (onAskUser_) onAskUser_(json::toText(questions), {});
}

// Settles one request. The id and the flag are passed by value, because callers read them from the
// very entry that is erased first.
void GeminiSession::respondToPermission(std::int64_t id, bool isAskUser, const std::string& answer) {
    pendingPermissions_.erase(id);
    using Outcome = GeminiPermissions::Outcome;
    if (isAskUser) {
        log("respondToPermission: ask-user rpcId=" + std::to_string(id) + " " + kDash + " approving + queueing answer");
        sendResponse(id, GeminiPermissions::result(Outcome::proceedOnce));
        // The permission result has no place for text, so the question is approved and the answer
        // follows as a prompt of its own. With "Blue", the CLI first gets proceed_once, and
        // `finishPrompt` sends "Blue" once the running prompt has ended.
        pendingAnswerMessage_ = answer;
        return;
    }
    // "Always Allow" becomes proceedAlways, "Deny" becomes cancelled, and free text such as "ok"
    // becomes proceedOnce.
    auto outcome = GeminiPermissions::outcomeForAnswer(answer);
    switch (outcome) {
    case Outcome::cancelled: log("respondToPermission: tool denied rpcId=" + std::to_string(id)); break;
    case Outcome::proceedAlways: log("respondToPermission: tool always-allow rpcId=" + std::to_string(id)); break;
    case Outcome::proceedOnce: log("respondToPermission: tool allow-once rpcId=" + std::to_string(id)); break;
    }
    sendResponse(id, GeminiPermissions::result(outcome));
}

void GeminiSession::respondToQuestionNow(const std::string& answer) {
    if (!isRunning_ || openingFailure_) {
        log("respondToQuestion: dropped " + kDash + " not running");
        if (openingFailure_)
            reportFailure(*openingFailure_);
        else if (hasEnded())
            reportFailure(endedReason());
        return;
    }
    log("respondToQuestion: pendingPermissions=" + std::to_string(pendingPermissions_.size()));
    if (!pendingPermissions_.empty()) {
        // The answer names no request, so it settles the first one held; the others stay pending
        // for further answers. With none pending, the text is sent as an ordinary prompt below.
        auto first = pendingPermissions_.begin()->second;
        respondToPermission(first.rpcId, first.isAskUser, answer);
        return;
    }
    sendMessageNow(answer);
}

void GeminiSession::respondToGeminiPermissionNow(std::int64_t rpcId, const std::string& answer) {
    log("respondToGeminiPermission: rpcId=" + std::to_string(rpcId));
    auto it = pendingPermissions_.find(rpcId);
    if (it == pendingPermissions_.end()) {
        log("respondToGeminiPermission: no pending permission for rpcId=" + std::to_string(rpcId));
        // The request is unknown or already settled, so the user's text goes to the model as a
        // prompt instead of being lost.
        sendMessageNow(answer);
        return;
    }
    respondToPermission(it->second.rpcId, it->second.isAskUser, answer);
}

// --- the actor's operations ---

boost::asio::awaitable<void> GeminiSession::respondToGeminiPermission(std::int64_t rpcId, std::string answer) {
    std::function<void()> work = [this, rpcId, answer = std::move(answer)] {
        respondToGeminiPermissionNow(rpcId, answer);
    };
    co_await onActor(work);
}

// --- sign-in ---

std::optional<std::string> GeminiSession::chooseAuthMethod(const HostEnvironment& host,
                                                           const std::vector<std::string>& offered,
                                                           const std::string& folder,
                                                           const EnvironmentMap& loginShell) {
    auto home = AgentEnvironment::realHome(host.homeDirectory);
    auto offers = [&](std::string_view id) { return std::find(offered.begin(), offered.end(), id) != offered.end(); };
    // The user's own choice comes before all detection, but it counts only if this CLI offers it;
    // otherwise the search goes on with the variables.
    if (auto selected = selectedAuthType(home); selected && offers(*selected)) return selected;
    // The daemon's own variables win, then the login shell's, over the
    // .env file, as in the CLI started from a terminal.
    auto dotEnv = dotEnvVariables(folder, home);
    // The first source that has the name decides, even with an empty value.
    auto variable = [&](const char* name) -> std::optional<std::string> {
        if (auto value = host.variable(name)) return std::string(*value);
        if (auto it = loginShell.find(name); it != loginShell.end()) return it->second;
        if (auto it = dotEnv.find(name); it != dotEnv.end()) return it->second;
        return std::nullopt;
    };
    // An empty value counts as unset here, yet it still hides the later sources: an empty
    // GEMINI_API_KEY in the daemon's environment masks one in the .env file.
    auto has = [&](const char* name) {
        auto value = variable(name);
        return value && !value->empty();
    };
    // The flag must be exactly "true"; "1" does not count. Project and location together have the
    // same effect without the flag.
    const bool vertex = variable("GOOGLE_GENAI_USE_VERTEXAI") == "true" ||
                        (has("GOOGLE_CLOUD_PROJECT") && has("GOOGLE_CLOUD_LOCATION"));
    // Each step needs both the credentials and the offer. With GEMINI_API_KEY set but just
    // oauth-personal offered, the key is passed over and the OAuth file decides.
    if (vertex && offers("vertex-ai")) return "vertex-ai";
    if (has("GEMINI_API_KEY") && offers("gemini-api-key")) return "gemini-api-key";
    if (has("GOOGLE_API_KEY") && offers("vertex-ai")) return "vertex-ai";
    if (pathExists(home + "/.gemini/oauth_creds.json") && offers("oauth-personal")) return "oauth-personal";
    return std::nullopt;
}

void GeminiSession::failOpening(const std::string& reason) {
    log("opening failed: " + reason);
    // Kept for later: if no prompt is waiting, nothing is reported here, and the next prompt or
    // answer gets this reason.
    openingFailure_ = reason;
    state_ = SessionState::ready;
    stopWaitingForModel();
    // The first prompt waits for the opening; it ends with the reason.
    if (pendingFirstMessage_) {
        // Emptied before the report. The queued prompts are dropped with it, so one failure stands
        // for all of them.
        pendingFirstMessage_.reset();
        queuedPrompts_.clear();
        reportFailure(reason);
    }
}

// --- a model that does not answer ---

void GeminiSession::startWaitingForModel() {
    std::weak_ptr<GeminiSession> weak = weak_from_this();
    // The CLI retries a failing model API for minutes and says nothing on
    // the protocol meanwhile.
    auto notice = std::min<Clock::Duration>(kQuietNotice, retryLimit_.limit() / 2);
    // The notice comes no later than halfway to the limit: with a limit of 40 seconds, after 20 at
    // most. Without a clock there is no notice, but the limit below is started all the same.
    if (context_.clock)
        quietTimer_ = context_.clock->schedule(strand_, notice, [weak] {
            auto self = weak.lock();
            // The timer holds a weak pointer, so it does not keep the session alive; the state
            // check drops a notice that comes when no prompt is running.
            if (!self || self->state_ != SessionState::prompting) return;
            self->emit(kWarningMarker + std::string("No answer from the model yet; Gemini may be retrying...\n"));
        });
    retryLimit_.start(strand_, [weak] {
        if (auto self = weak.lock()) self->giveUpWaiting();
    });
}

void GeminiSession::stopWaitingForModel() {
    // Called at the first update as well as at each kind of end, so it must cope with a timer that
    // was already dropped.
    if (quietTimer_) quietTimer_->cancel();
    quietTimer_.reset();
    retryLimit_.stop();
}

void GeminiSession::handleStderr(std::string_view chunk) {
    // "Attempt 2 failed with status 500. Retrying with backoff..."
    stderrLine_.append(chunk);
    std::size_t end;
    // Output arrives in arbitrary pieces, so just complete lines are examined, and the rest stays
    // for the next chunk.
    while ((end = stderrLine_.find('\n')) != std::string::npos) {
        std::string line = stderrLine_.substr(0, end);
        stderrLine_.erase(0, end + 1);
        auto at = line.find("Attempt ");
        if (at == std::string::npos || line.find("Retrying", at) == std::string::npos) continue;
        auto stop = line.find("Retrying", at);
        // The sample line above becomes "Attempt 2 failed with status 500. Retrying..." behind the
        // warning marker: the cut ends before "Retrying" and the trim removes the space.
        emit(kWarningMarker + std::string(text::trimWhitespaceAndNewlines(line.substr(at, stop - at))) +
             " Retrying...\n");
    }
    // Bounds the memory for output that brings no newline: an unfinished line of more than 4096
    // bytes is dropped.
    if (stderrLine_.size() > 4096) stderrLine_.clear();
}

void GeminiSession::giveUpWaiting() {
    if (!isRunning_ || state_ != SessionState::prompting || !sessionId_) return;
    log("prompt: no answer within the retry limit " + kDash + " cancelling");
    // The CLI may still answer the cancelled prompt. The count makes the next session/prompt
    // answer or error be taken for that one, not for the prompt that follows it.
    ++abandonedPrompts_;
    boost::json::object params{{"sessionId", *sessionId_}};
    // Written before `finishPrompt`, which may send the next queued prompt at once; the cancel has
    // to reach the CLI ahead of it.
    writeJSON(writer_.notification("session/cancel", &params));
    finishPrompt("The model API could not be reached for " + retryLimit_.limitText());
}

}  // namespace bexil::agents
