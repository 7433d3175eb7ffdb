#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "daemon/terminal/ConflictDetector.hpp"
#include "daemon/terminal/ReadySignalDetector.hpp"
#include "shared/util/DateFormats.hpp"

namespace bexil::terminal {

// Where a dev server stands: starting, up on a port, or failed.
struct DevServerState {
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Ready {
        int port = 0;
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Starting, Ready, Failed> value;

    static DevServerState starting() { return {Starting{}}; }
    static DevServerState ready(int port) { return {Ready{port}}; }
    bool operator==(const DevServerState&) const = default;
};

// One dev server the manager started and still tracks, by workspace path.
struct DevServerEntry {
    std::string workspacePath;
    std::string sessionId;
    Timestamp startedAt;
    std::optional<int> detectedPort;
    std::optional<std::int32_t> processGroupId;
    DevServerState state = DevServerState::starting();
    ReadySignalDetector readyDetector;
    ConflictDetector conflictDetector;
};

}  // namespace bexil::terminal
