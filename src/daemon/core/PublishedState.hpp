#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/DebugLog.hpp"
#include "platform/Clock.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// The five properties the user interface observes.
enum class DaemonProperty { isRunning, activeWorkspaces, machineId, lastError, debugLog };

// What the daemon shows the user interface: four observed values and the
// debug log. Main actor only.
class PublishedState {
public:
    using WorkspaceList = DaemonContext::WorkspaceList;
    using Observer = std::function<void(DaemonProperty)>;
    using ObserverToken = std::uint64_t;

    explicit PublishedState(Clock& clock) : clock_(clock) {}
    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

    bool isRunning() const noexcept { return isRunning_; }
    const WorkspaceList& activeWorkspaces() const noexcept { return activeWorkspaces_; }
    const std::optional<Uuid>& machineId() const noexcept { return machineId_; }
    const std::optional<std::string>& lastError() const noexcept { return lastError_; }
    const std::string& debugLog() const noexcept { return debugLog_.text(); }

    void setRunning(bool running);
    void setActiveWorkspaces(WorkspaceList workspaces);
    void setMachineId(std::optional<Uuid> id);
    void setLastError(std::optional<std::string> error);

    // Observers hear of a change before the value changes.
    ObserverToken addObserver(Observer observer);
    void removeObserver(ObserverToken token);

    // Appends one line, time-stamped.
    void log(std::string_view message);
    // Hands every new line, time stamp and line feed included, to `echo` as
    // well. A program without windows prints them.
    void setLogEcho(std::function<void(std::string_view line)> echo) { logEcho_ = std::move(echo); }

private:
    template <class T>
    void announce(DaemonProperty property, T& field, T value);
    void tell(DaemonProperty property);

    Clock& clock_;
    bool isRunning_ = false;
    WorkspaceList activeWorkspaces_;
    std::optional<Uuid> machineId_;
    std::optional<std::string> lastError_;
    DebugLog debugLog_;
    std::function<void(std::string_view)> logEcho_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextObserverToken_ = 1;
};

}  // namespace bexil
