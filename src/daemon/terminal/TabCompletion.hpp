#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"

namespace bexil::terminal {

struct CompletionCandidate {
    std::string name;
    std::string type;  // "dir", "file" or "cmd"
    bool operator==(const CompletionCandidate&) const = default;
};

// File and command names that complete a partial word, listed by a short
// bash run of its own. The word and the folder reach bash only as
// environment variables, never as script text.
class TabCompletion {
public:
    static constexpr std::chrono::seconds kTimeout{3};

    TabCompletion(ProcessLauncher& launcher, Clock& clock, HostEnvironment host, std::string bash = "/bin/bash");

    // The script's output lines, trimmed, without empty ones; nothing when
    // bash cannot run or prints something other than UTF-8.
    boost::asio::awaitable<std::vector<std::string>> runTerminalCompletion(std::string partial, std::string directory);
    // The candidate's kind, or nothing when it names an entry outside
    // `directory`.
    static std::optional<CompletionCandidate> classifyCompletion(const std::string& candidate,
                                                                 const std::string& directory);
    // Runs, classifies and encodes: the compact JSON text of the reply.
    boost::asio::awaitable<std::string> completionsJson(std::string partial, std::string directory);
    static std::string encode(const std::vector<CompletionCandidate>& candidates);

    static const std::string& script();

private:
    ProcessLauncher& launcher_;
    Clock& clock_;
    HostEnvironment host_;
    std::string bash_;
};

}  // namespace bexil::terminal
