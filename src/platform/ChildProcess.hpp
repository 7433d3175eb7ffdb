#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/ProcessCommand.hpp"

namespace bexil {

// `probe` delivers nothing: it only asks whether the target is still there.
enum class ProcessSignal { interrupt, terminate, kill, hangup, probe };

// A launched child. Writes are queued and never block the caller; every
// method may be called from any thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;
    // True until the child has ended and been reaped.
    virtual bool isRunning() const = 0;
    virtual std::optional<ExitStatus> exitStatus() const = 0;

    // Queues bytes for the child's standard input. Bytes written after
    // `closeStdin`, or after the child stopped reading, are dropped.
    virtual void write(std::string bytes) = 0;
    // Closes standard input once the queued bytes have been written.
    virtual void closeStdin() = 0;

    // Signals the child (or its whole process group). False when nothing was
    // sent: the child has ended, or the target would be PID 1 or lower, the
    // daemon itself or the daemon's own process group.
    virtual bool signal(ProcessSignal signal) = 0;
    // The group is reached while any member is left, even once the child
    // itself has ended.
    virtual bool signalGroup(ProcessSignal signal) = 0;

    // Neither output pipe is read between the two, so a child that prints
    // faster than its reader consumes blocks on the full pipe, whichever
    // it prints to. Call them on the owner's executor.
    virtual void pauseOutput() = 0;
    virtual void resumeOutput() = 0;

    // The owner's executor, on which the handlers run.
    virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace bexil
