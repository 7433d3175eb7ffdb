#include "daemon/agents/ClaudeCodeSession.hpp"

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentQuestion.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {

namespace json = boost::json;

namespace {

using bexil::json::arrayMember;
using bexil::json::boolMember;
using bexil::json::intMember;
using bexil::json::objectMember;
using bexil::json::stringMember;

// Missing and non-integer counts are 0.
std::int64_t countAt(const json::object* o, std::string_view key) { return o ? intMember(*o, key).value_or(0) : 0; }

bool isStringArray(const json::array& a) {
    for (auto& v : a)
        if (!v.is_string()) return false;
    return true;
}

bool isObjectArray(const json::array& a) {
    for (auto& v : a)
        if (!v.is_object()) return false;
    return true;
}

std::vector<std::string> strings(const json::array& a) {
    std::vector<std::string> out;
    for (auto& v : a) out.emplace_back(v.as_string());
    return out;
}

std::vector<std::string> labels(const json::array& a) {
    std::vector<std::string> out;
    for (auto& v : a)
        if (auto label = stringMember(v.as_object(), "label")) out.emplace_back(*label);
    return out;
}

// Model names may carry a bracketed variant ("[1m]") that is not shown.
std::string withoutBrackets(std::string name) {
    static const re2::RE2 brackets(R"(\[.*\])");
    re2::RE2::GlobalReplace(&name, brackets, "");
    return name;
}

}  // namespace

ClaudeCodeSession::ClaudeCodeSession(std::string id, std::string workspacePath, std::optional<std::string> aiContext,
                                     PermissionMode permissionMode, Dependencies dependencies)
    : ForwardingEngine(dependencies.executor, dependencies.blockingExecutor),
      id_(std::move(id)),
      workspacePath_(std::move(workspacePath)),
      aiContext_(std::move(aiContext)),
      permissionMode_(permissionMode),
      launcher_(dependencies.launcher),
      host_(std::move(dependencies.host)),
      pathFinder_(dependencies.pathFinder),
      retryLimit_(dependencies.clock, host_) {}

std::shared_ptr<ClaudeCodeSession> ClaudeCodeSession::create(std::string id, std::string workspacePath,
                                                             std::optional<std::string> aiContext,
                                                             PermissionMode permissionMode, Dependencies dependencies) {
    return std::make_shared<ClaudeCodeSession>(std::move(id), std::move(workspacePath), std::move(aiContext),
                                               permissionMode, std::move(dependencies));
}

boost::asio::awaitable<void> ClaudeCodeSession::setPermissionRequestHandler(PermissionRequestHandler handler) {
    std::function<void()> work = [this, h = std::move(handler)]() mutable { onPermissionRequest_ = std::move(h); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ClaudeCodeSession::setSessionIdHandler(SessionIdHandler handler) {
    std::function<void()> work = [this, h = std::move(handler)]() mutable { onSessionId_ = std::move(h); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ClaudeCodeSession::startWithCallbacks(OutputHandler onOutput, CompleteHandler onComplete,
                                                                   AskUserHandler onAskUser) {
    std::function<void()> work = [this, onOutput = std::move(onOutput), onComplete = std::move(onComplete),
                                  onAskUser = std::move(onAskUser)]() mutable {
        onOutput_ = std::move(onOutput);
        onComplete_ = std::move(onComplete);
        onAskUser_ = std::move(onAskUser);
    };
    co_await onActor(work);
    co_await start();
}

std::string ClaudeCodeSession::realHome() const { return AgentEnvironment::realHome(host_.homeDirectory); }

std::optional<std::string> ClaudeCodeSession::findClaudeCLI() const {
    const std::string home = realHome();
    const std::string candidates[] = {
        home + "/.local/bin/claude",      "/usr/local/bin/claude", home + "/.claude/bin/claude",
        home + "/.npm-global/bin/claude", "/usr/bin/claude",       host_.homeDirectory + "/.local/bin/claude",
    };
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec)) return c;
    }
    return std::nullopt;
}

EngineActor::ProgramLookup ClaudeCodeSession::startLookup() {
    // Launched from where detection found it, whatever installed it.
    if (isRunning_) return {};
    return [this] { return pathFinder_ ? pathFinder_->findPath(AIEngineType::claude) : findClaudeCLI(); };
}

std::vector<std::string> ClaudeCodeSession::buildArguments() const {
    std::vector<std::string> args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
    if (permissionMode_ == PermissionMode::dangerous) {
        args.emplace_back("--dangerously-skip-permissions");
    } else {
        args.emplace_back("--permission-prompt-tool");
        args.emplace_back("stdio");
    }
    if (aiContext_ && !aiContext_->empty()) {
        args.emplace_back("--system-prompt");
        args.push_back(*aiContext_);
    }
    return args;
}

EnvironmentMap ClaudeCodeSession::buildEnvironment() const {
    EnvironmentMap env = AgentEnvironment::launchEnvironment(host_, pathFinder_, program_.value_or(""));
    // A CLI started from inside another Claude Code session must not think
    // it is nested.
    env.erase("CLAUDECODE");
    env.erase("CLAUDE_CODE");
    return env;
}

void ClaudeCodeSession::startNow() {
    if (isRunning_) return;
    if (!program_) throw notInstalledError(AIEngineType::claude);
    ProcessCommand spec;
    spec.executable = *program_;
    spec.arguments = buildArguments();
    spec.workingDirectory = AgentEnvironment::expandTilde(workspacePath_, host_.homeDirectory);
    spec.environment = buildEnvironment();

    std::weak_ptr<ClaudeCodeSession> weak = weak_from_this();
    ProcessHandlers handlers;
    handlers.onStdout = [weak](std::string_view chunk, SendReceipt receipt) {
        if (auto self = weak.lock()) self->withReceipt(std::move(receipt), [&] { self->processOutput(chunk); });
    };
    // Its last lines say why a CLI that ends on its own went away.
    handlers.onStderr = [weak](std::string_view chunk, SendReceipt receipt) {
        letGo(receipt, Unpaced::stderrTail);
        if (auto self = weak.lock()) self->stderrTail_.append(chunk);
    };
    handlers.onExit = [weak](const ExitStatus&) {
        if (auto self = weak.lock()) self->handleProcessEnd();
    };
    process_ = launcher_.launch(spec, strand_, std::move(handlers));
    stdinOpen_ = true;
    isRunning_ = true;
    endedReason_.reset();
    emit(greeting(AIEngineType::claude) + "\n");
}

boost::asio::awaitable<void> ClaudeCodeSession::sendMessage(std::string text, std::optional<std::string> images) {
    std::function<void()> work = [this, text = std::move(text), images = std::move(images)] { sendNow(text, images); };
    co_await onActor(work);
}

void ClaudeCodeSession::sendMessageNow(const std::string& text) { sendNow(text, std::nullopt); }

void ClaudeCodeSession::sendNow(const std::string& text, const std::optional<std::string>& images) {
    // A prompt to a CLI that went away is answered, not dropped.
    if (!isRunning_ && endedReason_) {
        reportFailure(*endedReason_);
        return;
    }
    if (!isRunning_ || !stdinOpen_) return;
    abandonedTurn_ = false;
    json::value content = json::string(text);
    if (images) {
        boost::system::error_code ec;
        auto parsed = json::parse(*images, ec);
        if (!ec && parsed.is_array() && !parsed.as_array().empty() && isStringArray(parsed.as_array())) {
            json::array blocks;
            for (auto& image : parsed.as_array())
                blocks.push_back(json::object{
                    {"type", "image"},
                    {"source", json::object{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", image}}}});
            if (!text.empty()) blocks.push_back(json::object{{"type", "text"}, {"text", text}});
            content = std::move(blocks);
        }
    }
    writePromptLine(std::move(content));
}

void ClaudeCodeSession::writePromptLine(json::value content) {
    json::object line{{"type", "user"}, {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}};
    addSessionId(line);
    writeLine(line);
}

void ClaudeCodeSession::respondToQuestionNow(const std::string& answer) {
    if (!isRunning_ && endedReason_) {
        reportFailure(*endedReason_);
        return;
    }
    if (!isRunning_ || !stdinOpen_) return;
    if (questionRequest_) {
        auto request = std::move(*questionRequest_);
        questionRequest_.reset();
        answerQuestion(request.requestId, std::move(request.input), answer);
    } else if (questionRequestDue_) {
        heldAnswer_ = answer;
    } else {
        writePromptLine(json::string(answer));
    }
}

void ClaudeCodeSession::answerQuestion(const std::string& requestId, json::object input, const std::string& answer) {
    json::object answers;
    if (auto* questions = arrayMember(input, "questions"))
        for (const auto& element : *questions)
            if (auto* q = element.if_object())
                if (auto text = stringMember(*q, "question")) answers[*text] = answer;
    if (auto text = stringMember(input, "question"); answers.empty() && text) answers[*text] = answer;
    input["answers"] = std::move(answers);
    sendControlResponse(requestId, true, &input);
}

boost::asio::awaitable<void> ClaudeCodeSession::respondToPermission(std::string requestId, std::string answer) {
    std::function<void()> work = [this, requestId = std::move(requestId), answer = std::move(answer)] {
        if (!isRunning_ || !stdinOpen_) return;
        json::object input;
        if (auto it = pendingPermissions_.find(requestId); it != pendingPermissions_.end()) input = it->second;
        std::optional<std::string> toolName;
        if (auto name = stringMember(input, "_tool_name")) toolName = std::string(*name);
        input.erase("_tool_name");
        input.erase("_decision_reason");
        if (answer.find("Deny") != std::string::npos) {
            sendControlResponse(requestId, false, nullptr);
        } else {
            sendControlResponse(requestId, true, &input);
            if (answer.find("Always") != std::string::npos && toolName) alwaysAllowedTools_.insert(*toolName);
        }
        pendingPermissions_.erase(requestId);
    };
    co_await onActor(work);
}

void ClaudeCodeSession::interruptNow() {
    if (process_) process_->signal(ProcessSignal::interrupt);
}

void ClaudeCodeSession::terminateNow() {
    isRunning_ = false;
    questionRequest_.reset();
    questionRequestDue_ = false;
    heldAnswer_.reset();
    retryLimit_.stop();
    lineBuffer_.clear();
    if (process_) {
        process_->closeStdin();
        process_->signal(ProcessSignal::terminate);
    }
    process_.reset();
    stdinOpen_ = false;
}

void ClaudeCodeSession::addSessionId(json::object& line) const {
    if (sessionId_) line["session_id"] = *sessionId_;
}

void ClaudeCodeSession::writeLine(const json::object& line) {
    if (!process_) return;
    process_->write(json::serialize(line) + "\n");
}

void ClaudeCodeSession::sendControlResponse(const std::string& requestId, bool allow, const json::object* input) {
    if (!stdinOpen_) return;
    json::object response;
    if (allow) {
        response = {{"behavior", "allow"}, {"updatedInput", input ? *input : json::object{}}};
    } else {
        response = {{"behavior", "deny"}, {"message", "User denied this action"}};
    }
    writeLine(json::object{
        {"type", "control_response"},
        {"response",
         json::object{{"subtype", "success"}, {"request_id", requestId}, {"response", std::move(response)}}}});
}

void ClaudeCodeSession::processOutput(std::string_view chunk) {
    if (chunk.empty()) return;
    lineBuffer_.append(chunk, [this](std::string_view line) {
        auto trimmed = text::trimWhitespaceAndNewlines(line);
        if (!trimmed.empty()) handleLine(trimmed);
    });
}

void ClaudeCodeSession::flushLineBuffer() {
    std::string rest = lineBuffer_.takeRest();
    auto trimmed = text::trimWhitespaceAndNewlines(rest);
    if (!trimmed.empty()) handleLine(trimmed);
}

void ClaudeCodeSession::handleProcessEnd() {
    flushLineBuffer();
    // A session still running was not ended by us: its agent went away.
    const bool unexpected = isRunning_;
    isRunning_ = false;
    questionRequest_.reset();
    questionRequestDue_ = false;
    heldAnswer_.reset();
    retryLimit_.stop();
    if (unexpected) {
        std::string reason(kSessionEnded);
        if (!stderrTail_.empty()) reason += ": " + stderrTail_.text();
        endedReason_ = reason;
        reportFailure(reason);
    } else if (onComplete_)
        onComplete_(std::string(kSessionEnded));
}

void ClaudeCodeSession::handleLine(std::string_view line) {
    boost::system::error_code ec;
    json::value parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) return;
    const auto& event = parsed.as_object();
    auto type = stringMember(event, "type");
    if (!type) return;
    if (*type == "assistant") {
        handleAssistant(event);
    } else if (*type == "result") {
        handleResult(event);
    } else if (*type == "system") {
        auto subtype = stringMember(event, "subtype");
        auto session = stringMember(event, "session_id");
        if (subtype && *subtype == "init" && session) {
            sessionId_ = std::string(*session);
            if (onSessionId_) onSessionId_(*sessionId_);
        } else if (subtype && *subtype == "api_retry") {
            handleApiRetry(event);
        }
    } else if (*type == "control_request") {
        handleControlRequest(event);
    }
}

void ClaudeCodeSession::reportStatus() {
    if (onStatusUpdate_) onStatusUpdate_(lastModel_, lastInputTokens_, lastOutputTokens_, lastContextWindow_);
}

void ClaudeCodeSession::handleAssistant(const json::object& event) {
    pendingAskUser_ = false;
    currentTurnHadOutput_ = false;
    auto* message = objectMember(event, "message");
    if (!message) return;
    // The CLI makes up "<synthetic>" messages of its own, for instance the
    // text of a failed request: they name no model and repeat the result.
    auto model = stringMember(*message, "model");
    if (model && *model == "<synthetic>") {
        if (auto* content = arrayMember(*message, "content"))
            for (const auto& item : *content)
                if (auto* block = item.if_object())
                    if (auto text = stringMember(*block, "text")) syntheticText_ += *text;
        return;
    }
    // The model answers: whatever failed before has recovered.
    retryLimit_.stop();
    if (model) {
        lastModel_ = std::string(*model);
        auto* usage = objectMember(*message, "usage");
        lastInputTokens_ = countAt(usage, "input_tokens") + countAt(usage, "cache_read_input_tokens");
        lastOutputTokens_ = countAt(usage, "output_tokens");
        reportStatus();
    }
    auto* content = arrayMember(*message, "content");
    if (!content) return;
    for (const auto& item : *content) {
        auto* block = item.if_object();
        if (!block) continue;
        auto blockType = stringMember(*block, "type");
        if (!blockType) continue;
        if (*blockType == "text") {
            if (auto t = stringMember(*block, "text")) {
                currentTurnHadOutput_ = true;
                emitText(std::string(*t));
            }
        } else if (*blockType == "tool_use") {
            handleToolUse(*block);
        }
    }
}

void ClaudeCodeSession::handleResult(const json::object& event) {
    if (auto session = stringMember(event, "session_id")) sessionId_ = std::string(*session);

    auto* modelUsage = objectMember(event, "modelUsage");
    if (modelUsage && !modelUsage->empty()) {
        const json::key_value_pair* best = nullptr;
        std::int64_t bestInput = 0;
        for (const auto& entry : *modelUsage) {
            std::int64_t input = countAt(entry.value().if_object(), "inputTokens");
            if (!best || input > bestInput) {
                best = &entry;
                bestInput = input;
            }
        }
        if (auto* usage = best->value().if_object()) {
            lastInputTokens_ = countAt(usage, "inputTokens") + countAt(usage, "cacheReadInputTokens");
            lastOutputTokens_ = countAt(usage, "outputTokens");
            if (auto window = intMember(*usage, "contextWindow")) lastContextWindow_ = *window;
            if (auto name = withoutBrackets(std::string(best->key())); !name.empty() && name != "<synthetic>")
                lastModel_ = std::move(name);
            reportStatus();
        }
    } else if (auto* usage = objectMember(event, "usage")) {
        lastInputTokens_ = countAt(usage, "input_tokens") + countAt(usage, "cache_read_input_tokens");
        lastOutputTokens_ = countAt(usage, "output_tokens");
        reportStatus();
    }

    retryLimit_.stop();
    // The turn is over: its question can no longer be answered as such.
    questionRequest_.reset();
    questionRequestDue_ = false;
    if (heldAnswer_) {
        auto answer = std::move(*heldAnswer_);
        heldAnswer_.reset();
        writePromptLine(json::string(answer));
    }
    std::string synthetic = std::move(syntheticText_);
    syntheticText_.clear();
    // The turn was already ended as a failure when its model stayed away.
    if (abandonedTurn_) {
        abandonedTurn_ = false;
        currentTurnHadOutput_ = false;
        return;
    }
    if (boolMember(event, "is_error").value_or(false)) {
        std::string reason;
        if (auto result = stringMember(event, "result")) reason = std::string(*result);
        if (auto* errors = arrayMember(event, "errors"); reason.empty() && errors && isStringArray(*errors))
            for (auto& e : strings(*errors)) reason += (reason.empty() ? "" : "\n") + e;
        if (reason.empty()) reason = synthetic;
        if (reason.empty()) reason = "Claude Code could not finish the turn";
        failTurn(reason);
        currentTurnHadOutput_ = false;
        return;
    }
    if (!pendingAskUser_) {
        auto result = stringMember(event, "result");
        std::string text = result ? std::string(*result) : std::string("Task completed");
        if (!synthetic.empty() && synthetic != text) emitText(synthetic + "\n");
        if (!currentTurnHadOutput_ && text != "Task completed") emitText(text + "\n");
        if (onComplete_) onComplete_(text);
    }
    currentTurnHadOutput_ = false;
}

void ClaudeCodeSession::handleToolUse(const json::object& block) {
    auto name = stringMember(block, "name");
    if (!name) return;
    auto* input = objectMember(block, "input");
    if (*name == "AskUserQuestion") {
        pendingAskUser_ = true;
        // Only a CLI that asks before its tools asks for this one too.
        questionRequestDue_ = permissionMode_ == PermissionMode::safe;
        if (!input) return;
        std::vector<AgentQuestion> list;
        if (auto* questions = arrayMember(*input, "questions"); questions && isObjectArray(*questions)) {
            for (const auto& element : *questions) {
                const auto& q = element.as_object();
                AgentQuestion entry;
                if (auto s = stringMember(q, "question")) entry.question = std::string(*s);
                if (auto s = stringMember(q, "header")) entry.header = std::string(*s);
                if (auto multiSelect = boolMember(q, "multiSelect")) entry.multiSelect = *multiSelect;
                if (auto* options = arrayMember(q, "options")) {
                    if (isObjectArray(*options)) {
                        entry.options = labels(*options);
                    } else if (isStringArray(*options)) {
                        entry.options = strings(*options);
                    }
                }
                list.push_back(std::move(entry));
            }
        } else {
            AgentQuestion entry;
            auto s = stringMember(*input, "question");
            entry.question = s ? std::string(*s) : std::string("Question from Claude");
            if (auto* options = arrayMember(*input, "options")) {
                if (isStringArray(*options)) {
                    entry.options = strings(*options);
                } else if (isObjectArray(*options)) {
                    entry.options = labels(*options);
                }
            }
            list.push_back(std::move(entry));
        }
        if (onAskUser_) onAskUser_(AgentQuestion::listToJson(list), {});
        return;
    }
    if (!input) return;
    std::string detail(*name);
    for (auto key : {"command", "file_path", "query"}) {
        if (auto s = stringMember(*input, key)) {
            detail = std::string(*s);
            break;
        }
    }
    // The tool line starts a line of its own after the model's text.
    emitText((lastOutputEndedLine_ ? "" : "\n") + std::string("🔧 ") + std::string(*name) + ": " + detail + "\n");
}

void ClaudeCodeSession::handleControlRequest(const json::object& event) {
    auto requestId = stringMember(event, "request_id");
    auto* request = objectMember(event, "request");
    if (!requestId || !request) return;
    auto toolName = stringMember(*request, "tool_name");
    auto* input = objectMember(*request, "input");
    if (!toolName || !input) return;
    auto reasonText = stringMember(*request, "decision_reason");
    std::string reason = reasonText ? std::string(*reasonText) : std::string();
    std::string tool(*toolName);
    std::string id(*requestId);

    // The question itself went to the phone; its answer answers this.
    if (tool == "AskUserQuestion") {
        questionRequestDue_ = false;
        if (heldAnswer_) {
            auto answer = std::move(*heldAnswer_);
            heldAnswer_.reset();
            answerQuestion(id, *input, answer);
        } else {
            questionRequest_ = QuestionRequest{id, *input};
        }
        return;
    }
    if (alwaysAllowedTools_.count(tool)) {
        sendControlResponse(id, true, input);
        return;
    }
    json::object extended = *input;
    extended["_decision_reason"] = reason;
    extended["_tool_name"] = tool;
    pendingPermissions_[id] = extended;
    if (onPermissionRequest_) onPermissionRequest_(id, tool, extended);
}

void ClaudeCodeSession::emitText(const std::string& text) {
    if (text.empty()) return;
    lastOutputEndedLine_ = text.back() == '\n';
    emit(text);
}

void ClaudeCodeSession::failTurn(const std::string& reason) {
    if (!lastOutputEndedLine_) emitText("\n");
    reportFailure(reason);
}

void ClaudeCodeSession::handleApiRetry(const json::object& event) {
    auto error = stringMember(event, "error");
    std::string what = error && *error != "unknown" ? std::string(*error) : std::string("no answer");
    if (auto status = intMember(event, "error_status"))
        what = "HTTP " + std::to_string(*status) + (error ? " " + std::string(*error) : "");
    std::string line = "⚠️ The model API failed (" + what + "), retrying";
    if (auto attempt = countAt(&event, "attempt"); attempt > 0) {
        line += " " + std::to_string(attempt);
        if (auto most = countAt(&event, "max_retries"); most > 0) line += "/" + std::to_string(most);
    }
    emitText((lastOutputEndedLine_ ? "" : "\n") + line + "...\n");
    lastRetryError_ = what;
    std::weak_ptr<ClaudeCodeSession> weak = weak_from_this();
    retryLimit_.start(strand_, [weak] {
        if (auto self = weak.lock()) self->giveUpRetrying();
    });
}

void ClaudeCodeSession::giveUpRetrying() {
    if (!isRunning_) return;
    // The CLI stops the turn; its own result for it is not shown.
    abandonedTurn_ = true;
    syntheticText_.clear();
    writeLine(json::object{{"type", "control_request"},
                           {"request_id", "bexil-interrupt-" + std::to_string(++nextControlRequest_)},
                           {"request", json::object{{"subtype", "interrupt"}}}});
    failTurn("The model API could not be reached for " + retryLimit_.limitText() + " (" + lastRetryError_ + ")");
}

}  // namespace bexil::agents
