#include "daemon/core/PublishedState.hpp"

namespace bexil {

void PublishedState::tell(DaemonProperty property) {
    // Observers may remove themselves while being told.
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(property);
}

template <class T>
void PublishedState::announce(DaemonProperty property, T& field, T value) {
    tell(property);
    field = std::move(value);
}

void PublishedState::setRunning(bool running) { announce(DaemonProperty::isRunning, isRunning_, running); }

void PublishedState::setActiveWorkspaces(WorkspaceList workspaces) {
    announce(DaemonProperty::activeWorkspaces, activeWorkspaces_, std::move(workspaces));
}

void PublishedState::setMachineId(std::optional<Uuid> id) {
    announce(DaemonProperty::machineId, machineId_, std::move(id));
}

void PublishedState::setLastError(std::optional<std::string> error) {
    announce(DaemonProperty::lastError, lastError_, std::move(error));
}

PublishedState::ObserverToken PublishedState::addObserver(Observer observer) {
    auto token = nextObserverToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void PublishedState::removeObserver(ObserverToken token) { observers_.erase(token); }

void PublishedState::log(std::string_view message) {
    auto line = debugLog_.formatLine(clock_.wallNow(), message);
    tell(DaemonProperty::debugLog);
    debugLog_.appendLine(line);
    if (logEcho_) logEcho_(line);
}

}  // namespace bexil
