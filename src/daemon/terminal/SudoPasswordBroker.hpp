#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/terminal/SudoCommandRules.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

class SudoError : public std::runtime_error {
public:
    enum class Kind { cancelled, authenticationFailed, commandNotAllowed };
    explicit SudoError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SudoRunResult {
    std::string output;
    int exitCode = 0;
};

// The broker of the administrator password typed on the phone. It asks the
// phone when a password is needed, keeps an answer sudo accepted for 60 s and hands it only
// to the system's sudo that asks for it through the askpass channel. Its operations run one at a time
// on its own strand; while one waits, others run.
class SudoPasswordBroker : public std::enable_shared_from_this<SudoPasswordBroker> {
public:
    using SendPacket = std::function<boost::asio::awaitable<void>(WSPacket packet)>;

    struct Options {
        std::string sudoPath = "/usr/bin/sudo";
        // Where bare executable names are looked up; empty: the usual folders.
        std::vector<std::string> searchFolders;
    };

    static std::shared_ptr<SudoPasswordBroker> create(boost::asio::any_io_executor executor, Clock& clock,
                                                      ProcessLauncher& launcher, HostEnvironment host, Options options);

    static constexpr std::chrono::seconds kCacheDuration{60};
    static constexpr std::chrono::seconds kRequestTimeout{60};
    // As sudo's own: answers the phone may give before the ask gives up.
    static constexpr int kPasswordTries = 3;
    // The reasons the phone is shown: for a running sudo, and once sudo
    // refused the password it was given.
    static constexpr std::string_view kProcessNeeds = "A running process needs your administrator password.";
    static constexpr std::string_view kNotAccepted = "Sorry, that password was not accepted. Try again.";
    // What is kept of a command's output: its first 4,000 characters are
    // what the phone is shown; the rest is read and dropped.
    static constexpr std::size_t kOutputKept = 4000 * 4;

    boost::asio::awaitable<void> setSendPacket(SendPacket sendPacket);
    // Resumes the request named by the packet's id with its "password".
    boost::asio::awaitable<void> handleResponse(WSPacket packet);

    // The command ready to run: exactly its text, with no password asked
    // ahead; the shells' sudo asks through the askpass channel when it
    // needs one, whatever the text says.
    boost::asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command);

    // Runs an allow-listed command under sudo, keeping the start of its
    // output; throws SudoError or LaunchError.
    boost::asio::awaitable<SudoRunResult> runWithSudo(std::string command,
                                                      std::optional<std::string> reason = std::nullopt);

    // Whether an output chunk holds one of sudo's prompt texts.
    static bool holdsPrompt(std::string_view chunk);
    // Watches a session's output for sudo's retry text, which forgets the
    // cached password. A prompt text proves nothing, so it asks the phone
    // nothing here: the terminal services answer a prompt once they found
    // the system's sudo waiting for it.
    boost::asio::awaitable<void> handleTerminalOutput(std::string sessionId, std::string chunk);
    // The password for a sudo that asked through the askpass channel; a
    // sudo asking again was given a wrong one, so the phone is asked anew.
    boost::asio::awaitable<std::optional<std::string>> answerSudo(bool askedBefore);

    // The cached password, else one from the phone that sudo accepts (the
    // phone is asked again after a refusal, kPasswordTries times at most);
    // only such a password is cached.
    boost::asio::awaitable<std::optional<std::string>> requestPassword(std::optional<std::string> reason);
    // Also for the user's own "sudo -k" and "sudo -K".
    boost::asio::awaitable<void> clearCache();
    boost::asio::awaitable<std::size_t> pendingRequestCount();

private:
    struct Waiter;
    SudoPasswordBroker(boost::asio::any_io_executor executor, Clock& clock, ProcessLauncher& launcher,
                       HostEnvironment host, Options options);

    // On the strand.
    // The cached password or the phone's answer, not yet checked.
    boost::asio::awaitable<std::optional<std::string>> requestPasswordHere(std::optional<std::string> reason);
    boost::asio::awaitable<std::optional<std::string>> acceptedPasswordHere(std::optional<std::string> reason);
    // Whether the system's sudo takes the password, asked afresh whatever
    // sudo's timestamp holds; it leaves sudo's credential as it was.
    boost::asio::awaitable<bool> sudoAcceptsHere(const std::string& password);
    // `sudo -S -v` with the password (and -k: ignoring sudo's timestamp);
    // whether it exited 0.
    boost::asio::awaitable<bool> runSudoValidate(const std::string& password, bool ignoreTimestamp);
    std::optional<std::string> cachedPasswordIfValid();
    void clearCacheHere();
    void storePassword(const std::string& password);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Clock& clock_;
    ProcessLauncher& launcher_;
    HostEnvironment host_;
    Options options_;

    std::optional<std::string> cachedPassword_;
    std::optional<Clock::TimePoint> cacheExpiry_;
    std::map<std::string, std::shared_ptr<Waiter>> pendingRequests_;
    SendPacket sendPacket_;
    std::vector<SudoCategory> enabledCategories_ = allSudoCategories();
};

}  // namespace bexil::terminal
