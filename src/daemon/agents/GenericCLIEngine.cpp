#include "daemon/agents/GenericCLIEngine.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/EscapeSequences.hpp"
#include "daemon/agents/Utf8ChunkAssembler.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "platform/LineFramer.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {

namespace json = boost::json;

// What one prompt's child reports with: the callbacks set when it was
// launched, and its own text assembly and line buffer, so the output of a
// replaced child never mixes with its successor's.
struct GenericCLIEngine::Launch {
    OutputHandler onOutput;
    PacedOutputHandler onPacedOutput;
    CompleteHandler onComplete;
    FailureHandler onFailure;
    // Signalled by the engine (a newer prompt, an interrupt, the end): its
    // exit is no failure of the prompt.
    bool stopped = false;
    Utf8ChunkAssembler stdoutText;
    Utf8ChunkAssembler stderrText;
    LineFramer lineBuffer;

    // Text from a chunk of either pipe, held by that chunk's receipt where
    // the receiver paces.
    void deliver(const std::string& text, SendReceipt receipt) const {
        if (text.empty()) {
            letGo(receipt, Unpaced::dropped);
            return;
        }
        if (onPacedOutput)
            onPacedOutput(text, std::move(receipt));
        else if (onOutput)
            onOutput(text);
    }
};

namespace {

using bexil::json::intMember;
using bexil::json::objectMember;
using bexil::json::stringMember;

std::string cleaned(std::string_view chunk) {
    return std::string(text::trimWhitespaceAndNewlines(removeEscapeSequences(chunk)));
}

}  // namespace

GenericCLIEngine::GenericCLIEngine(std::string id, AIEngineType engineType, std::string workspacePath,
                                   std::string command, std::optional<std::string> apiKey,
                                   PermissionMode permissionMode, Dependencies dependencies)
    : ForwardingEngine(dependencies.executor, dependencies.blockingExecutor),
      id_(std::move(id)),
      engineType_(engineType),
      workspacePath_(std::move(workspacePath)),
      command_(std::move(command)),
      apiKey_(std::move(apiKey)),
      permissionMode_(permissionMode),
      launcher_(dependencies.launcher),
      pathFinder_(dependencies.pathFinder),
      host_(std::move(dependencies.host)),
      tools_(std::move(dependencies.tools)) {}

std::shared_ptr<GenericCLIEngine> GenericCLIEngine::create(std::string id, AIEngineType engineType,
                                                           std::string workspacePath, std::string command,
                                                           std::optional<std::string> apiKey,
                                                           PermissionMode permissionMode, Dependencies dependencies) {
    return std::make_shared<GenericCLIEngine>(std::move(id), engineType, std::move(workspacePath), std::move(command),
                                              std::move(apiKey), permissionMode, std::move(dependencies));
}

EngineActor::ProgramLookup GenericCLIEngine::promptLookup() {
    // A prompt to an engine that is not running launches nothing.
    if (!isRunning_) return {};
    return [this] { return pathFinder_.findPath(engineType_); };
}

void GenericCLIEngine::startNow() {
    isRunning_ = true;
    emit(greeting(engineType_) + "\n");
}

void GenericCLIEngine::respondToQuestionNow(const std::string& answer) { sendMessageNow(answer); }

void GenericCLIEngine::interruptNow() {
    if (!currentProcess_) return;
    currentLaunch_->stopped = true;
    currentProcess_->signal(ProcessSignal::interrupt);
}

void GenericCLIEngine::terminateNow() {
    isRunning_ = false;
    if (currentProcess_) {
        currentLaunch_->stopped = true;
        currentProcess_->signal(ProcessSignal::terminate);
    }
    currentProcess_.reset();
    if (onComplete_) onComplete_(std::string(kSessionEnded));
}

std::string GenericCLIEngine::cleanPrompt(std::string_view prompt) {
    std::string s;
    s.reserve(prompt.size());
    for (char c : prompt)
        if (c != '\0') s.push_back(c);
    s = std::string(text::prefixCharacters(s, kMaxPromptCharacters));

    auto isBlank = [](char32_t c) { return text::isWhitespace(c) && !text::isLineBreak(c); };
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        auto cp = text::decodeAt(s, begin, len);
        if (!cp || !(*cp == U'-' || isBlank(*cp))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        auto cp = text::decodeAt(s, start, len);
        if (!cp || start + len != end || !isBlank(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string> GenericCLIEngine::buildArguments(const std::string& prompt) const {
    bool safe = permissionMode_ == PermissionMode::safe;
    switch (engineType_) {
    case AIEngineType::gemini: {
        std::vector<std::string> args{"-p", prompt, "--output-format", "stream-json"};
        if (safe) {
            args.insert(args.end(), {"--approval-mode", "auto_edit"});
        } else {
            args.emplace_back("--yolo");
        }
        return args;
    }
    case AIEngineType::aider: {
        std::vector<std::string> args{"--message", prompt};
        if (safe) args.insert(args.end(), {"--no-auto-commits", "--no-git"});
        return args;
    }
    case AIEngineType::amp:
    case AIEngineType::cline: return {"--prompt", prompt};
    case AIEngineType::copilot: return {"copilot", "--", prompt};
    default: return {"--", prompt};
    }
}

EnvironmentMap GenericCLIEngine::buildEnvironment() const {
    EnvironmentMap env = AgentEnvironment::launchEnvironment(host_, &pathFinder_, program_.value_or(""));
    if (apiKey_) {
        if (auto variable = apiKeyEnvironmentVariable(engineType_)) env[std::string(*variable)] = *apiKey_;
    }
    env["TERM"] = "dumb";
    env["NO_COLOR"] = "1";
    return env;
}

void GenericCLIEngine::sendMessageNow(const std::string& text) {
    if (!isRunning_) return;
    if (currentProcess_) {
        // The replaced child still reports its own completion when it exits.
        currentLaunch_->stopped = true;
        currentProcess_->signal(ProcessSignal::terminate);
        currentProcess_.reset();
    }

    ProcessCommand spec;
    auto arguments = buildArguments(cleanPrompt(text));
    if (program_) {
        spec.executable = *program_;
        spec.arguments = std::move(arguments);
    } else {
        // The program is looked up by name; the prompt can never be it.
        spec.executable = tools_.env;
        spec.arguments.push_back(command_);
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    }
    spec.workingDirectory = AgentEnvironment::expandTilde(workspacePath_, host_.homeDirectory);
    spec.environment = buildEnvironment();
    // A child in a group of its own must not read the daemon's terminal.
    spec.stdinMode = StdioMode::null;

    auto launch = std::make_shared<Launch>();
    launch->onOutput = onOutput_;
    launch->onPacedOutput = onPacedOutput_;
    launch->onComplete = onComplete_;
    launch->onFailure = onFailure_;
    const bool gemini = engineType_ == AIEngineType::gemini;
    std::weak_ptr<GenericCLIEngine> weak = weak_from_this();

    ProcessHandlers handlers;
    // Each receipt is held until the phone has taken what the chunk became.
    handlers.onStdout = [weak, launch, gemini](std::string_view chunk, SendReceipt receipt) {
        auto text = launch->stdoutText.take(chunk);
        if (!text || text->empty()) {
            letGo(receipt, Unpaced::dropped);
            return;
        }
        if (!gemini) {
            launch->deliver(plainOutput(*text), std::move(receipt));
        } else if (auto self = weak.lock()) {
            self->withReceipt(std::move(receipt), [&] { self->processOutput(*launch, *text); });
        }
    };
    handlers.onStderr = [launch](std::string_view chunk, SendReceipt receipt) {
        auto text = launch->stderrText.take(chunk);
        if (text && !text->empty()) launch->deliver(stderrOutput(*text), std::move(receipt));
    };
    // Runs once every byte the child wrote has been handled above.
    handlers.onExit = [weak, launch, gemini](const ExitStatus& status) {
        if (gemini) {
            if (auto self = weak.lock()) self->flushLineBuffer(*launch);
        }
        if (!launch->stopped && (!status.exited || status.code != 0)) {
            // A prompt the CLI gave up on is a failed turn, not a finished one.
            auto reason = status.exited ? "The agent exited with code " + std::to_string(status.code)
                                        : "The agent was ended by signal " + std::to_string(status.signal);
            if (launch->onFailure) launch->onFailure(reason);
            if (launch->onComplete) launch->onComplete(reason);
            return;
        }
        if (launch->onComplete) launch->onComplete("");
    };
    try {
        currentLaunch_ = launch;
        currentProcess_ = launcher_.launch(spec, strand_, std::move(handlers));
    } catch (const LaunchError& e) {
        emit("Error: " + std::string(e.what()) + "\n");
        // The prompt never ran: the turn ends here, as a failure.
        reportFailure(e.what());
    }
}

std::string GenericCLIEngine::plainOutput(std::string_view chunk) { return cleaned(chunk); }

std::string GenericCLIEngine::stderrOutput(std::string_view chunk) {
    auto text = cleaned(chunk);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // Credential notices and colour warnings are noise, and the chunk they
    // arrive in goes with them.
    for (auto noise : {"cached credentials", "loaded cached", "warning:", "256-color"})
        if (lower.find(noise) != std::string::npos) return {};
    return text;
}

void GenericCLIEngine::processOutput(Launch& launch, std::string_view text) {
    launch.lineBuffer.append(text, [this](std::string_view line) {
        auto trimmed = text::trimWhitespaceAndNewlines(line);
        if (!trimmed.empty()) handleLine(trimmed);
    });
}

void GenericCLIEngine::flushLineBuffer(Launch& launch) {
    auto rest = launch.lineBuffer.takeRest();
    auto trimmed = text::trimWhitespaceAndNewlines(rest);
    if (!trimmed.empty()) handleLine(trimmed);
}

void GenericCLIEngine::handleLine(std::string_view line) {
    boost::system::error_code ec;
    auto parsed = json::parse(line, ec);
    if (!ec && parsed.is_object()) {
        if (auto type = stringMember(parsed.as_object(), "type")) {
            if (engineType_ == AIEngineType::gemini) handleGeminiEvent(*type, parsed.as_object());
            return;
        }
    }
    auto text = cleaned(line);
    if (!text.empty()) emit(text);
}

void GenericCLIEngine::handleGeminiEvent(std::string_view type, const json::object& event) {
    if (type == "message") {
        auto role = stringMember(event, "role");
        auto content = stringMember(event, "content");
        if (role && *role == "assistant" && content && !content->empty()) emit(std::string(*content));
    } else if (type == "tool_use") {
        auto name = stringMember(event, "tool_name");
        std::string tool = name ? std::string(*name) : std::string("tool");
        if (auto* params = objectMember(event, "parameters")) {
            std::string detail;
            for (auto key : {"command", "file_path", "query", "pattern"}) {
                if (auto s = stringMember(*params, key)) {
                    detail = std::string(*s);
                    break;
                }
            }
            emit("🔧 " + tool + ": " + detail + "\n");
        } else {
            emit("🔧 " + tool + "\n");
        }
    } else if (type == "tool_result") {
        auto status = stringMember(event, "status");
        auto error = stringMember(event, "error");
        if (status && *status == "error" && error) emit("⚠️ Tool error: " + std::string(*error) + "\n");
    } else if (type == "result") {
        if (auto* stats = objectMember(event, "stats")) {
            const auto& s = *stats;
            std::int64_t input = intMember(s, "input_tokens").value_or(intMember(s, "input").value_or(0));
            std::int64_t outputTokens = intMember(s, "output_tokens").value_or(intMember(s, "output").value_or(0));
            if (onStatusUpdate_) onStatusUpdate_("gemini", input, outputTokens, 1000000);
        }
        auto status = stringMember(event, "status");
        if (status && *status == "error") {
            if (auto error = stringMember(event, "error")) {
                emit("❌ " + std::string(*error) + "\n");
            } else if (auto* detail = objectMember(event, "error")) {
                if (auto message = stringMember(*detail, "message")) emit("❌ " + std::string(*message) + "\n");
            }
        }
    } else if (type == "error") {
        auto severity = stringMember(event, "severity");
        auto message = stringMember(event, "message");
        std::string text = message ? std::string(*message) : std::string("Unknown error");
        bool isError = !severity || *severity == "error";
        emit((isError ? "❌ " : "⚠️ ") + text + "\n");
    }
}

}  // namespace bexil::agents
