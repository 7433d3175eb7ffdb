#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/PrivateInput.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SudoAskpass.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::terminal {

// One login shell driven through pipes. Every command is wrapped so that the
// shell prints a marker unique to the session when it ends; the marker is cut
// out of the output and becomes the prompt-ready signal.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
public:
    // The receipt stands for the chunk until the reader lets it go, once
    // the chunk is where it ends (the phone's socket); the shell's pipe is
    // not read while receipts for more than kOutputWindowBytes are held
    // (the child runner's window). Every reader takes it: there is no
    // unpaced one.
    using PacedOutputCallback = std::function<void(std::string_view text, SendReceipt receipt)>;
    using PromptReadyCallback = std::function<void()>;
    using ExitCallback = std::function<void(const ExitStatus& status)>;

    // What a session is made with. The launcher and the channel factory
    // outlive every session.
    struct Services {
        ProcessLauncher& launcher;
        PrivateInputFactory& privateInputs;
        HostEnvironment host;
        // Output, prompt-ready and exit callbacks run here, one chunk at a
        // time in the order read.
        boost::asio::any_io_executor readerExecutor;
        std::string shell = "/bin/zsh";
        // Times the kill that follows a termination; the system clock when
        // none is given.
        Clock* clock = nullptr;
        // Where the shell's sudo asks for its password; none: sudo finds
        // no terminal and gives up.
        std::shared_ptr<SudoAskpass> askpass = nullptr;
        // How long a prepared command's password waits for its sudo.
        std::chrono::milliseconds sudoAnswerLifetime = std::chrono::seconds(60);
    };

    // What a command may print before the phone has taken it: past this the
    // shell waits on its full pipe instead of the daemon's memory filling.
    static constexpr std::size_t kOutputWindowBytes = OutputWindow::kDefaultLimit;
    // A command that ignores the termination request is killed after this.
    static constexpr Clock::Duration kTerminateGrace = std::chrono::seconds(1);

    // Starts the shell; throws LaunchError when it cannot be launched.
    static std::shared_ptr<TerminalSession> create(std::string id, std::optional<std::string> workingDirectory,
                                                   const Services& services);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    const std::string& id() const noexcept { return id_; }
    const std::string& sentinelToken() const noexcept { return sentinelToken_; }
    const std::string& sentinelMarker() const noexcept { return sentinelMarker_; }
    int pid() const;

    // Runs one command. With `privateInput` (a password line), the command
    // reads end of input, and the password waits for the command's sudo to
    // ask for it through the askpass channel; it never passes through the
    // shell's input and is wiped once taken or when its time is up. A text
    // of nothing but line breaks writes nothing.
    void send(std::string_view text, std::optional<std::string> privateInput = std::nullopt);
    // The password a prepared command left for its sudo, once.
    std::optional<std::string> takeSudoAnswer();
    // Bytes straight into the shell's input: no wrapping, no marker.
    void writeRawInput(std::string bytes);
    // While a sudo of the shell waits for its password on the shell's
    // input, what the phone types next waits too, so sudo's read cannot
    // take it; `answerHeldInput` writes the password line past the hold and
    // wipes it, `releaseInput` then writes what waited, in order. Input past
    // kMostHeldInputBytes while held is dropped.
    void holdInput();
    void answerHeldInput(std::string passwordLine);
    void releaseInput();
    static constexpr std::size_t kMostHeldInputBytes = 1024 * 1024;
    // Interrupts the command in the foreground; the shell itself survives.
    void interrupt();
    // Ends the shell with every command it started in its group, killing
    // what is left after kTerminateGrace, and stops reporting its output.
    void terminate();
    void terminateProcessGroup() { terminate(); }
    // Whether the shell or anything it started in its group still runs.
    bool processGroupAlive() const;
    bool isRunning() const;

    // Ends every session's group together and returns once all are gone,
    // killing what is left after `grace`: for the end of the daemon, when
    // no timer would fire any more.
    static void endAllAndWait(const std::vector<std::shared_ptr<TerminalSession>>& sessions, Clock::Duration grace);

    // May be set from any thread; a callback in progress finishes first.
    void setOnPacedOutput(PacedOutputCallback callback);
    void setOnPromptReady(PromptReadyCallback callback);
    // Called once when the shell has ended by itself, after its last output.
    void setOnExit(ExitCallback callback);

    // The longest tail of `buffer`, shorter than the marker, that could
    // still grow into it.
    static std::size_t partialMarkerLength(std::string_view buffer, std::string_view marker) noexcept;

    // The output path, one decoded chunk at a time, each piece of it
    // handed on with the chunk's receipt.
    void handleOutput(std::string_view text, const SendReceipt& receipt = nullptr);

private:
    TerminalSession(std::string id, const Services& services);
    void handleBytes(std::string_view bytes, SendReceipt receipt);
    void handleExit(const ExitStatus& status);
    void emitOutput(std::string_view text, SendReceipt receipt);
    void emitPromptReady();
    void holdSudoAnswer(std::string password);
    void writeInput(std::string bytes);
    void dropSudoAnswer();

    const std::string id_;
    boost::asio::any_io_executor readerExecutor_;
    Clock& clock_;
    std::shared_ptr<ChildProcess> process_;
    std::string sentinelToken_;
    std::string sentinelMarker_;

    // Touched only on the reader executor.
    std::string outputBuffer_;
    std::string decoded_;
    Utf8StreamDecoder decoder_;

    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;  // the callbacks and the held sudo answer
    std::shared_ptr<PacedOutputCallback> onOutput_;
    std::shared_ptr<PromptReadyCallback> onPromptReady_;
    std::shared_ptr<ExitCallback> onExit_;
    std::chrono::milliseconds sudoAnswerLifetime_;
    std::optional<std::string> sudoAnswer_;  // under mutex_
    std::shared_ptr<boost::asio::steady_timer> sudoAnswerExpiry_;
    std::mutex inputMutex_;  // the input hold
    bool inputHeld_ = false;
    std::vector<std::string> heldInput_;
    std::size_t heldInputBytes_ = 0;
};

}  // namespace bexil::terminal
