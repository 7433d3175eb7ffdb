#pragma once

#include <chrono>

#include "platform/ProcessLauncher.hpp"

namespace bexil {

// posix_spawn on Asio: pipes as stream descriptors, the exit seen through a
// pidfd. Each child gets default signal dispositions, an empty signal mask,
// no descriptors of the daemon beyond the three standard ones, and (unless
// the command says otherwise) a process group of its own.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    struct Options {
        // How long after the child's exit its pipes may stay open (held by a
        // grandchild) before the exit is reported anyway.
        std::chrono::milliseconds drainLimit{2000};
    };

    PosixProcessLauncher();
    explicit PosixProcessLauncher(Options options);

    std::shared_ptr<ChildProcess> launch(const ProcessCommand& spec, boost::asio::any_io_executor owner,
                                         ProcessHandlers handlers) override;

private:
    Options options_;
};

// True when a signal may go to `target` (a PID, or a process group when
// `isGroup`): never PID 1 or lower, never the daemon, never its group.
bool isSafeSignalTarget(int target, bool isGroup, int ownPid, int ownGroup) noexcept;

}  // namespace bexil
