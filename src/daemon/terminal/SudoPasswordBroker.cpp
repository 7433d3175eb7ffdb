#include "daemon/terminal/SudoPasswordBroker.hpp"

#include <algorithm>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/terminal/Utf8StreamDecoder.hpp"
#include "platform/PrivateInput.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

const char* describe(SudoError::Kind kind) {
    switch (kind) {
    case SudoError::Kind::cancelled: return "Password entry was cancelled";
    case SudoError::Kind::authenticationFailed: return "Authentication failed \xE2\x80\x94 wrong password";
    case SudoError::Kind::commandNotAllowed: return "Command not allowed for remote sudo execution";
    }
    return "";
}

std::string trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

SudoError::SudoError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

struct SudoPasswordBroker::Waiter {
    explicit Waiter(asio::any_io_executor executor) : answer(std::move(executor), 1) {}
    asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)> answer;
    std::unique_ptr<ScheduledTimer> timeout;
};

SudoPasswordBroker::SudoPasswordBroker(asio::any_io_executor executor, Clock& clock, ProcessLauncher& launcher,
                                       HostEnvironment host, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      clock_(clock),
      launcher_(launcher),
      host_(std::move(host)),
      options_(std::move(options)) {}

std::shared_ptr<SudoPasswordBroker> SudoPasswordBroker::create(asio::any_io_executor executor, Clock& clock,
                                                               ProcessLauncher& launcher, HostEnvironment host,
                                                               Options options) {
    return std::shared_ptr<SudoPasswordBroker>(
        new SudoPasswordBroker(std::move(executor), clock, launcher, std::move(host), std::move(options)));
}

asio::awaitable<void> SudoPasswordBroker::setSendPacket(SendPacket sendPacket) {
    auto op =
        runOn(strand_, [self = shared_from_this(), sendPacket = std::move(sendPacket)]() -> asio::awaitable<void> {
            self->sendPacket_ = sendPacket;
            co_return;
        });
    co_await std::move(op);
}

asio::awaitable<void> SudoPasswordBroker::handleResponse(WSPacket packet) {
    auto op = runOn(strand_, [self = shared_from_this(), packet = std::move(packet)]() -> asio::awaitable<void> {
        std::optional<std::string> password;
        if (auto value = packet.value("password")) password.emplace(*value);
        auto it = self->pendingRequests_.find(packet.id());
        if (it == self->pendingRequests_.end()) {
            if (password) wipeSecret(*password);
            co_return;
        }
        auto waiter = it->second;
        self->pendingRequests_.erase(it);
        waiter->timeout.reset();
        waiter->answer.try_send(boost::system::error_code{}, std::move(password));
    });
    co_await std::move(op);
}

std::optional<std::string> SudoPasswordBroker::cachedPasswordIfValid() {
    if (cachedPassword_ && cacheExpiry_ && clock_.now() < *cacheExpiry_) return cachedPassword_;
    clearCacheHere();
    return std::nullopt;
}

void SudoPasswordBroker::clearCacheHere() {
    if (cachedPassword_) wipeSecret(*cachedPassword_);
    cachedPassword_.reset();
    cacheExpiry_.reset();
}

void SudoPasswordBroker::storePassword(const std::string& password) {
    clearCacheHere();
    cachedPassword_ = password;
    cacheExpiry_ = clock_.now() + kCacheDuration;
}

asio::awaitable<void> SudoPasswordBroker::clearCache() {
    auto op = runOn(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
        self->clearCacheHere();
        co_return;
    });
    co_await std::move(op);
}

asio::awaitable<std::size_t> SudoPasswordBroker::pendingRequestCount() {
    auto op = runOn(strand_, [self = shared_from_this()]() -> asio::awaitable<std::size_t> {
        co_return self->pendingRequests_.size();
    });
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> SudoPasswordBroker::requestPassword(std::optional<std::string> reason) {
    auto op =
        runOn(strand_,
              [self = shared_from_this(), reason = std::move(reason)]() -> asio::awaitable<std::optional<std::string>> {
                  auto inner = self->requestPasswordHere(reason);
                  co_return co_await std::move(inner);
              });
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> SudoPasswordBroker::requestPasswordHere(std::optional<std::string> reason) {
    if (auto cached = cachedPasswordIfValid()) co_return cached;
    if (!sendPacket_) co_return std::nullopt;

    std::string id = newUuidText();
    WSPacket::Payload payload{{"reason", reason.value_or("A command requires administrator privileges (sudo).")}};
    WSPacket packet(WSAction::sudoRequest, std::move(payload), id);

    auto waiter = std::make_shared<Waiter>(strand_);
    std::weak_ptr<SudoPasswordBroker> weak = weak_from_this();
    waiter->timeout = clock_.schedule(strand_, kRequestTimeout, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pendingRequests_.find(id);
        if (it == self->pendingRequests_.end()) return;
        auto pending = it->second;
        self->pendingRequests_.erase(it);
        pending->answer.try_send(boost::system::error_code{}, std::nullopt);
    });
    pendingRequests_[id] = waiter;

    SendPacket send = sendPacket_;
    auto sent = send(std::move(packet));
    co_await std::move(sent);
    auto received = waiter->answer.async_receive(asio::use_awaitable);
    std::optional<std::string> password = co_await std::move(received);
    if (!password || password->empty()) co_return std::nullopt;
    storePassword(*password);
    co_return password;
}

asio::awaitable<std::optional<PreparedCommand>> SudoPasswordBroker::prepareCommand(
    std::string command, std::optional<std::string> workspacePath, std::optional<std::string> reason) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), command = std::move(command), workspacePath = std::move(workspacePath),
                     reason = std::move(reason)]() -> asio::awaitable<std::optional<PreparedCommand>> {
                        std::string text = trimmed(command);
                        if (callsSudo(text)) {
                            auto inner = self->prepareExplicitHere(text, reason);
                            co_return co_await std::move(inner);
                        }
                        if (workspacePath) {
                            auto script = scriptBodyFromPackageJson(text, *workspacePath);
                            if (script && callsSudo(*script)) {
                                std::string why = reason.value_or("The command '" + text + "' runs:\n" + *script +
                                                                  "\n\nIt requires administrator privileges.");
                                auto inner = self->requestPasswordHere(why);
                                auto password = co_await std::move(inner);
                                if (!password) co_return std::nullopt;
                                co_return PreparedCommand{replaceAll(text, "sudo ", "sudo -A "), std::move(password)};
                            }
                        }
                        co_return PreparedCommand{command, std::nullopt};
                    });
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<PreparedCommand>> SudoPasswordBroker::prepareExplicitSudoCommand(
    std::string trimmedCommand, std::optional<std::string> reason) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), trimmedCommand = std::move(trimmedCommand),
                     reason = std::move(reason)]() -> asio::awaitable<std::optional<PreparedCommand>> {
                        auto inner = self->prepareExplicitHere(trimmedCommand, reason);
                        co_return co_await std::move(inner);
                    });
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<PreparedCommand>> SudoPasswordBroker::prepareExplicitHere(
    std::string trimmed, std::optional<std::string> reason) {
    std::string why = reason.value_or("The command requires administrator privileges:\n" + trimmed);
    auto inner = requestPasswordHere(why);
    auto password = co_await std::move(inner);
    if (!password) co_return std::nullopt;
    // Each sudo asks for the password through the askpass channel, even
    // where the shell has a terminal.
    co_return PreparedCommand{replaceAll(trimmed, "sudo ", "sudo -A "), std::move(password)};
}

asio::awaitable<SudoRunResult> SudoPasswordBroker::runWithSudo(std::string command, std::optional<std::string> reason) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), command = std::move(command),
                     reason = std::move(reason)]() -> asio::awaitable<SudoRunResult> {
                        if (!isCommandAllowed(command, self->enabledCategories_))
                            throw SudoError(SudoError::Kind::commandNotAllowed);
                        auto request = self->requestPasswordHere(reason);
                        auto password = co_await std::move(request);
                        if (!password) throw SudoError(SudoError::Kind::cancelled);

                        ProcessCommand validate;
                        validate.executable = self->options_.sudoPath;
                        validate.arguments = {"-S", "-v"};
                        validate.environment = self->host_.variables;
                        ChildRunOptions withPassword;
                        withPassword.input = *password + "\n";
                        wipeSecret(*password);
                        auto validation = runChild(self->launcher_, std::move(validate), std::move(withPassword));
                        ChildRunResult checked = co_await std::move(validation);
                        if (checked.status.terminationStatus() != 0 || !checked.status.exited) {
                            self->clearCacheHere();
                            throw SudoError(SudoError::Kind::authenticationFailed);
                        }

                        auto words = normalizeCommandWords(command);
                        if (words.empty()) throw SudoError(SudoError::Kind::commandNotAllowed);
                        ProcessCommand run;
                        run.executable = self->options_.sudoPath;
                        run.arguments.push_back(resolveExecutable(words[0], self->options_.searchFolders));
                        run.arguments.insert(run.arguments.end(), words.begin() + 1, words.end());
                        run.environment = self->host_.variables;
                        run.stdinMode = StdioMode::null;
                        run.stderrMode = StdioMode::sharedWithStdout;
                        auto running = runChild(self->launcher_, std::move(run));
                        ChildRunResult result = co_await std::move(running);
                        SudoRunResult answer;
                        if (isValidUtf8(result.output)) answer.output = std::move(result.output);
                        answer.exitCode = result.status.terminationStatus();
                        co_return answer;
                    });
    co_return co_await std::move(op);
}

asio::awaitable<void> SudoPasswordBroker::handleTerminalOutput(std::string /*sessionId*/, std::string chunk) {
    auto op = runOn(strand_, [self = shared_from_this(), chunk = std::move(chunk)]() -> asio::awaitable<void> {
        std::string lower = lowerAscii(chunk);
        bool prompt = lower.find("password for") != std::string::npos ||
                      lower.find("[sudo] password") != std::string::npos ||
                      lower.find("password:") != std::string::npos;
        if (!prompt && lower.find("sorry, try again") != std::string::npos) self->clearCacheHere();
        co_return;
    });
    co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> SudoPasswordBroker::answerSudo(bool askedBefore) {
    auto op = runOn(strand_, [self = shared_from_this(), askedBefore]() -> asio::awaitable<std::optional<std::string>> {
        if (askedBefore) self->clearCacheHere();
        auto request = self->requestPasswordHere("A running process needs your administrator password.");
        co_return co_await std::move(request);
    });
    co_return co_await std::move(op);
}

}  // namespace bexil::terminal
