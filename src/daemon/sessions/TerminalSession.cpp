#include "daemon/sessions/TerminalSession.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/sessions/ShellEnvironment.hpp"
#include "platform/ProcessSignals.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/ShellQuoting.hpp"

namespace bexil::terminal {

namespace {

constexpr char kRecordSeparator = '\x1E';

// Line feed, carriage return and the other Unicode line and paragraph
// separators, as UTF-8.
std::size_t newlineAtStart(std::string_view s) noexcept {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.size() >= 2 && s.substr(0, 2) == "\xC2\x85") return 2;
    if (s.size() >= 3 && (s.substr(0, 3) == "\xE2\x80\xA8" || s.substr(0, 3) == "\xE2\x80\xA9")) return 3;
    return 0;
}

std::size_t newlineAtEnd(std::string_view s) noexcept {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\x85") return 2;
    if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" || s.substr(s.size() - 3) == "\xE2\x80\xA9"))
        return 3;
    return 0;
}

std::string_view trimNewlines(std::string_view s) noexcept {
    while (std::size_t n = newlineAtStart(s)) s.remove_prefix(n);
    while (std::size_t n = newlineAtEnd(s)) s.remove_suffix(n);
    return s;
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace

TerminalSession::TerminalSession(std::string id, const Services& services)
    // A strand even over a pool: the output must be handled one chunk at a
    // time in the order read, whatever executor the caller hands in.
    : id_(std::move(id)),
      readerExecutor_(boost::asio::make_strand(services.readerExecutor)),
      clock_(services.clock ? *services.clock : systemClock()),
      sudoAnswerLifetime_(services.sudoAnswerLifetime) {
    sentinelToken_ = newUuidText();
    sentinelToken_.erase(std::remove(sentinelToken_.begin(), sentinelToken_.end(), '-'), sentinelToken_.end());
    sentinelMarker_ = std::string(1, kRecordSeparator) + "__BEXIL_DONE_" + sentinelToken_ + "__" + kRecordSeparator;
}

std::shared_ptr<TerminalSession> TerminalSession::create(std::string id, std::optional<std::string> workingDirectory,
                                                         const Services& services) {
    std::shared_ptr<TerminalSession> session(new TerminalSession(std::move(id), services));

    ProcessCommand command;
    command.executable = services.shell;
    command.arguments = {"-l"};
    command.environment = shellEnvironment(services.host);
    if (services.askpass) addSudoAskpass(command.environment, *services.askpass);
    if (workingDirectory) command.workingDirectory = *workingDirectory;
    command.stdinMode = StdioMode::pipe;
    command.stdoutMode = StdioMode::pipe;
    command.stderrMode = StdioMode::sharedWithStdout;
    // The shell leads a process group of its own, so an interrupt reaches the
    // command in its foreground and nothing of the daemon.
    command.newProcessGroup = true;

    // Output that arrives once the session is gone is read and dropped.
    std::weak_ptr<TerminalSession> weak = session;
    ProcessHandlers handlers;
    handlers.onStdout = [weak](std::string_view bytes, SendReceipt receipt) {
        if (auto self = weak.lock()) self->handleBytes(bytes, std::move(receipt));
    };
    handlers.onExit = [weak](const ExitStatus& status) {
        if (auto self = weak.lock()) self->handleExit(status);
    };
    session->process_ = services.launcher.launch(command, session->readerExecutor_, std::move(handlers));

    // An interrupt makes the shell run the no-op instead of ending.
    session->process_->write("trap ':' INT\n");
    if (workingDirectory) session->process_->write("cd " + shellQuoted(*workingDirectory) + "\n");
    return session;
}

TerminalSession::~TerminalSession() {
    // Nobody can reach the shell any more.
    terminate();
}

int TerminalSession::pid() const { return process_->pid(); }

void TerminalSession::send(std::string_view text, std::optional<std::string> privateInput) {
    std::string_view command = trimNewlines(text);
    if (command.empty()) {
        if (privateInput) wipeSecret(*privateInput);
        return;
    }
    std::string redirect;
    if (privateInput) {
        // The password is for the command's sudo alone, which asks for it
        // through the askpass channel; whatever else reads the command's
        // input finds its end.
        holdSudoAnswer(std::move(*privateInput));
        wipeSecret(*privateInput);
        redirect = " < /dev/null";
    }
    // The command stands on lines of its own, so a trailing comment,
    // backslash or "&" cannot reach the marker's printf.
    std::string wrapped;
    wrapped.reserve(command.size() + 96);
    wrapped += "{ \n";
    wrapped += command;
    wrapped += "\n\n}";
    wrapped += redirect;
    wrapped += "; printf '\\036__BEXIL_DONE_";
    wrapped += sentinelToken_;
    wrapped += "__\\036'\n";
    writeInput(std::move(wrapped));
}

void TerminalSession::writeRawInput(std::string bytes) { writeInput(std::move(bytes)); }

void TerminalSession::writeInput(std::string bytes) {
    {
        std::lock_guard lock(inputMutex_);
        if (inputHeld_) {
            if (heldInputBytes_ + bytes.size() > kMostHeldInputBytes) return;
            heldInputBytes_ += bytes.size();
            heldInput_.push_back(std::move(bytes));
            return;
        }
    }
    process_->write(std::move(bytes));
}

void TerminalSession::holdInput() {
    std::lock_guard lock(inputMutex_);
    inputHeld_ = true;
}

void TerminalSession::answerHeldInput(std::string passwordLine) {
    process_->write(std::move(passwordLine));
    wipeSecret(passwordLine);
}

void TerminalSession::releaseInput() {
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(inputMutex_);
        inputHeld_ = false;
        waiting.swap(heldInput_);
        heldInputBytes_ = 0;
        // Written under the lock, so input sent meanwhile comes after it.
        for (auto& bytes : waiting) process_->write(std::move(bytes));
    }
}

void TerminalSession::interrupt() {
    // The command runs in the shell's process group; a control character
    // written to a pipe would interrupt nothing.
    process_->signalGroup(ProcessSignal::interrupt);
}

void TerminalSession::terminate() {
    if (!process_) return;  // the launch failed
    if (!stopped_.exchange(true)) {
        // A command still running in the foreground or in the background
        // would outlive the shell otherwise, re-parented to init.
        process_->signalGroup(ProcessSignal::hangup);
        if (process_->signalGroup(ProcessSignal::terminate))
            sendSignalsWithGrace(process_, clock_, {{kTerminateGrace, ProcessSignal::kill}}, true);
        // Nothing is forwarded any more; a paused pipe would hold the
        // command in its write until the kill.
        ChildRunner::stopPacing(*process_);
    }
    dropSudoAnswer();
}

void TerminalSession::holdSudoAnswer(std::string password) {
    // A line feed ends the line sudo's own read would take; the helper
    // adds its own.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    auto expiry = std::make_shared<boost::asio::steady_timer>(readerExecutor_, sudoAnswerLifetime_);
    std::shared_ptr<boost::asio::steady_timer> previous;
    {
        std::lock_guard lock(mutex_);
        if (sudoAnswer_) wipeSecret(*sudoAnswer_);
        sudoAnswer_ = std::move(password);
        previous = std::exchange(sudoAnswerExpiry_, expiry);
    }
    wipeSecret(password);
    if (previous) previous->cancel();
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    expiry->async_wait([weak, timer = expiry.get()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        std::lock_guard lock(self->mutex_);
        if (self->sudoAnswerExpiry_.get() != timer) return;
        if (self->sudoAnswer_) wipeSecret(*self->sudoAnswer_);
        self->sudoAnswer_.reset();
        self->sudoAnswerExpiry_.reset();
    });
}

std::optional<std::string> TerminalSession::takeSudoAnswer() {
    std::optional<std::string> answer;
    std::shared_ptr<boost::asio::steady_timer> expiry;
    {
        std::lock_guard lock(mutex_);
        if (sudoAnswer_) {
            answer.emplace(*sudoAnswer_);
            wipeSecret(*sudoAnswer_);
            sudoAnswer_.reset();
        }
        expiry.swap(sudoAnswerExpiry_);
    }
    if (expiry) expiry->cancel();
    return answer;
}

void TerminalSession::dropSudoAnswer() {
    auto answer = takeSudoAnswer();
    if (answer) wipeSecret(*answer);
}

bool TerminalSession::processGroupAlive() const { return process_ && process_->signalGroup(ProcessSignal::probe); }

void TerminalSession::endAllAndWait(const std::vector<std::shared_ptr<TerminalSession>>& sessions,
                                    Clock::Duration grace) {
    for (const auto& session : sessions)
        if (session) session->terminate();
    auto alive = [&] {
        return std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s && s->processGroupAlive(); });
    };
    // No timer fires once the daemon winds down, so this waits in place.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& session : sessions)
        if (session && session->process_) session->process_->signalGroup(ProcessSignal::kill);
}

bool TerminalSession::isRunning() const { return process_->isRunning(); }

void TerminalSession::setOnPacedOutput(PacedOutputCallback callback) {
    auto shared = callback ? std::make_shared<PacedOutputCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mutex_);
    onOutput_ = std::move(shared);
}

void TerminalSession::setOnPromptReady(PromptReadyCallback callback) {
    auto shared = callback ? std::make_shared<PromptReadyCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mutex_);
    onPromptReady_ = std::move(shared);
}

void TerminalSession::setOnExit(ExitCallback callback) {
    auto shared = callback ? std::make_shared<ExitCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mutex_);
    onExit_ = std::move(shared);
}

void TerminalSession::handleBytes(std::string_view bytes, SendReceipt receipt) {
    if (bytes.empty() || stopped_) return;
    decoded_.clear();
    decoder_.decode(bytes, decoded_);
    if (!decoded_.empty()) handleOutput(decoded_, std::move(receipt));
}

void TerminalSession::handleExit(const ExitStatus& status) {
    if (stopped_) return;
    // What was held back as a possible marker start is output after all.
    decoded_.clear();
    decoder_.finish(decoded_);
    outputBuffer_ += decoded_;
    if (!outputBuffer_.empty()) {
        std::string rest;
        rest.swap(outputBuffer_);
        // At most a marker's start, held back from the last chunk.
        emitOutput(rest, nullptr);
    }
    std::shared_ptr<ExitCallback> onExit;
    {
        std::lock_guard lock(mutex_);
        onExit = onExit_;
    }
    if (onExit) (*onExit)(status);
}

std::size_t TerminalSession::partialMarkerLength(std::string_view buffer, std::string_view marker) noexcept {
    if (marker.empty()) return 0;
    std::size_t m = std::min(marker.size() - 1, buffer.size());
    for (std::size_t length = m; length >= 1; --length) {
        if (buffer.substr(buffer.size() - length) == marker.substr(0, length)) return length;
    }
    return 0;
}

void TerminalSession::handleOutput(std::string_view text, const SendReceipt& receipt) {
    // Between chunks the buffer holds at most a possible start of the
    // marker, so the chunk is only copied when such a start waits.
    std::string joined;
    std::string_view work = text;
    if (!outputBuffer_.empty()) {
        joined.reserve(outputBuffer_.size() + text.size());
        joined = outputBuffer_;
        joined += text;
        work = joined;
    }
    const std::string_view marker = sentinelMarker_;
    const char* base = work.data();
    std::size_t segmentStart = 0;
    std::size_t held = work.size();  // where a held tail begins
    std::size_t at = 0;
    while (at < work.size()) {
        const void* found = std::memchr(base + at, kRecordSeparator, work.size() - at);
        if (!found) break;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        std::size_t remaining = work.size() - at;
        if (remaining >= marker.size()) {
            if (work.compare(at, marker.size(), marker) == 0) {
                if (at > segmentStart) emitOutput(work.substr(segmentStart, at - segmentStart), receipt);
                emitPromptReady();
                at += marker.size();
                segmentStart = at;
                continue;
            }
        } else if (work.substr(at) == marker.substr(0, remaining)) {
            // The marker holds its separator only at both ends, so no later
            // separator can start a longer candidate.
            held = at;
            break;
        }
        ++at;
    }
    if (held > segmentStart) emitOutput(work.substr(segmentStart, held - segmentStart), receipt);
    outputBuffer_.assign(work.substr(held));
}

void TerminalSession::emitOutput(std::string_view text, SendReceipt receipt) {
    std::shared_ptr<PacedOutputCallback> onOutput;
    {
        std::lock_guard lock(mutex_);
        onOutput = onOutput_;
    }
    if (!onOutput || stopped_) return;
    (*onOutput)(text, std::move(receipt));
}

void TerminalSession::emitPromptReady() {
    std::shared_ptr<PromptReadyCallback> onPromptReady;
    {
        std::lock_guard lock(mutex_);
        onPromptReady = onPromptReady_;
    }
    if (onPromptReady && !stopped_) (*onPromptReady)();
}

}  // namespace bexil::terminal
