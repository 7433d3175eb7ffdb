#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bexil {

// The system's sudo asking for the password through our askpass helper,
// once the helper was seen to run as this user, started by a root-owned
// setuid sudo of this user, writing into a pipe nobody else reads.
struct SudoAsking {
    int sudoPid = 0;
    // sudo's ancestors, nearest first, up to (not including) PID 1.
    std::vector<int> ancestors;
};

// A private channel (a 0600 socket in a 0700 folder) on which the askpass
// helper asks for the password. Only asks that pass the check above reach
// the handler; the answer goes back to the helper alone, and every copy of
// it here is wiped once written.
class SudoAskpass {
public:
    // The password for that sudo, or nothing to make it give up.
    using Handler = std::function<boost::asio::awaitable<std::optional<std::string>>(SudoAsking asking)>;
    // The user ran "sudo -k" or "sudo -K" in a shell: forget any password
    // kept. Anyone of this user may ask it; forgetting is never harmful.
    using Forget = std::function<boost::asio::awaitable<void>()>;

    struct Options {
        std::string helperPath;  // bexil-askpass
        std::string sudoPath = "/usr/bin/sudo";
        // Where the private folder is made; empty: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
        std::string baseDirectory;
    };

    virtual ~SudoAskpass() = default;

    // Set in a shell's environment: SUDO_ASKPASS and the socket's name.
    virtual const std::string& helperPath() const = 0;
    virtual const std::string& socketPath() const = 0;
    // A folder holding a `sudo`, first on a shell's PATH, that runs the
    // system's sudo with the arguments as given, adding -A (so scripts
    // without a terminal still reach the helper) only when they name no
    // password channel of their own (-A, -S), and that has the daemon
    // forget its password before a -k or -K.
    virtual const std::string& wrapperFolder() const = 0;
    // Stops listening and removes the folder.
    virtual void close() = 0;
};

// Throws std::system_error when the channel cannot be made.
std::shared_ptr<SudoAskpass> startSudoAskpass(boost::asio::any_io_executor executor, SudoAskpass::Options options,
                                              SudoAskpass::Handler handler, SudoAskpass::Forget forget = {});

// The system's sudo below the shell `shellPid`, started by this user, that
// reads its password from its standard input (-S) and has not started its
// command yet: the sudo a prompt in that shell's output comes from. Where
// the kernel shows its input, it must be the shell's. Nothing when there is
// none, or more than one.
std::optional<int> findSudoReadingInput(int shellPid, const std::string& sudoPath);

// What the kernel shows of the process that connected: the asking sudo, or
// nothing when the peer is not our helper started by the system's sudo.
std::optional<SudoAsking> verifySudoAsking(int peerPid, unsigned peerUid, const SudoAskpass::Options& options);

}  // namespace bexil
