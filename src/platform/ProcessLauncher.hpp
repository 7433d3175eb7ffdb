#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/ProcessCommand.hpp"

namespace bexil {

// A child that could not be started: missing executable, missing working
// folder, no permission. `what()` is a readable description.
class LaunchError : public std::runtime_error {
public:
    LaunchError(std::string executable, int errorCode, const std::string& description)
        : std::runtime_error(description), executable_(std::move(executable)), errorCode_(errorCode) {}
    const std::string& executable() const noexcept { return executable_; }
    int errorCode() const noexcept { return errorCode_; }

private:
    std::string executable_;
    int errorCode_;
};

// Starts child processes. The handlers run on `owner` (a strand or an
// io_context executor), so the owner reads child output without locks.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Throws LaunchError when the child cannot be started; no handler is
    // ever called then.
    virtual std::shared_ptr<ChildProcess> launch(const ProcessCommand& spec, boost::asio::any_io_executor owner,
                                                 ProcessHandlers handlers) = 0;
};

}  // namespace bexil
