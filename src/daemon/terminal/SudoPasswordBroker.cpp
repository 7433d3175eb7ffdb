#include "daemon/terminal/SudoPasswordBroker.hpp"

#include <algorithm>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/PrivateInput.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/UnicodeText.hpp"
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
                  auto inner = self->acceptedPasswordHere(reason);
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
    co_return password;
}

asio::awaitable<bool> SudoPasswordBroker::runSudoValidate(const std::string& password, bool ignoreTimestamp) {
    ProcessCommand validate;
    validate.executable = options_.sudoPath;
    if (ignoreTimestamp) validate.arguments.push_back("-k");
    validate.arguments.insert(validate.arguments.end(), {"-S", "-p", "", "-v"});
    validate.environment = host_.variables;
    ChildRunOptions withPassword;
    withPassword.input = password + "\n";
    auto validation = runChild(launcher_, std::move(validate), std::move(withPassword));
    ChildRunResult checked = co_await std::move(validation);
    co_return checked.status.exited&& checked.status.terminationStatus() == 0;
}

asio::awaitable<bool> SudoPasswordBroker::sudoAcceptsHere(const std::string& password) {
    // sudo's own timestamp would let any text pass within its minutes of a
    // right password: the check reads the password whatever was cached.
    auto checking = runSudoValidate(password, true);
    co_return co_await std::move(checking);
}

asio::awaitable<std::optional<std::string>> SudoPasswordBroker::acceptedPasswordHere(
    std::optional<std::string> reason) {
    if (auto cached = cachedPasswordIfValid()) co_return cached;
    for (int attempt = 0; attempt < kPasswordTries; ++attempt) {
        auto asking = requestPasswordHere(reason);
        auto password = co_await std::move(asking);
        if (!password) co_return std::nullopt;
        // Only a password sudo accepted is kept; a wrong one is never
        // handed to a sudo, which would count it against the account.
        auto checking = sudoAcceptsHere(*password);
        if (co_await std::move(checking)) {
            storePassword(*password);
            co_return password;
        }
        wipeSecret(*password);
        reason = std::string(kNotAccepted);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<PreparedCommand>> SudoPasswordBroker::prepareCommand(std::string command) {
    // The text runs as typed: the shells' sudo asks through the askpass
    // channel when, and only when, it needs the password.
    co_return PreparedCommand{std::move(command), std::nullopt};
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
                        // Checked even when cached: sudo may have been
                        // given a new password meanwhile.
                        auto checking = self->sudoAcceptsHere(*password);
                        bool accepted = co_await std::move(checking);
                        if (!accepted) {
                            wipeSecret(*password);
                            self->clearCacheHere();
                            throw SudoError(SudoError::Kind::authenticationFailed);
                        }
                        // A fresh answer is kept from now; a cached one
                        // keeps its expiry.
                        if (!self->cachedPasswordIfValid()) self->storePassword(*password);
                        // The check leaves sudo's credential as it was; the
                        // run below relies on a fresh one.
                        auto renewing = self->runSudoValidate(*password, false);
                        co_await std::move(renewing);
                        wipeSecret(*password);

                        auto words = normalizeCommandWords(command);
                        if (words.empty()) throw SudoError(SudoError::Kind::commandNotAllowed);
                        ProcessCommand run;
                        run.executable = self->options_.sudoPath;
                        run.arguments.push_back(resolveExecutable(words[0], self->options_.searchFolders));
                        run.arguments.insert(run.arguments.end(), words.begin() + 1, words.end());
                        run.environment = self->host_.variables;
                        run.stdinMode = StdioMode::null;
                        run.stderrMode = StdioMode::sharedWithStdout;
                        ChildRunOptions kept;
                        kept.maxOutputBytes = kOutputKept;
                        auto running = runChild(self->launcher_, std::move(run), std::move(kept));
                        ChildRunResult result = co_await std::move(running);
                        if (result.outputCut) result.output.resize(completeUtf8Prefix(result.output));
                        SudoRunResult answer;
                        if (isValidUtf8(result.output)) answer.output = std::move(result.output);
                        answer.exitCode = result.status.terminationStatus();
                        co_return answer;
                    });
    co_return co_await std::move(op);
}

bool SudoPasswordBroker::holdsPrompt(std::string_view chunk) {
    std::string lower = lowerAscii(std::string(chunk));
    return lower.find("password for") != std::string::npos || lower.find("[sudo] password") != std::string::npos ||
           lower.find("password:") != std::string::npos;
}

asio::awaitable<void> SudoPasswordBroker::handleTerminalOutput(std::string /*sessionId*/, std::string chunk) {
    auto op = runOn(strand_, [self = shared_from_this(), chunk = std::move(chunk)]() -> asio::awaitable<void> {
        if (!holdsPrompt(chunk) && lowerAscii(chunk).find("sorry, try again") != std::string::npos)
            self->clearCacheHere();
        co_return;
    });
    co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> SudoPasswordBroker::answerSudo(bool askedBefore) {
    auto op = runOn(strand_, [self = shared_from_this(), askedBefore]() -> asio::awaitable<std::optional<std::string>> {
        // A sudo asks again only when it refused the answer it was given.
        if (askedBefore) self->clearCacheHere();
        auto request = self->acceptedPasswordHere(askedBefore ? std::string(kNotAccepted) : std::string(kProcessNeeds));
        co_return co_await std::move(request);
    });
    co_return co_await std::move(op);
}

}  // namespace bexil::terminal
