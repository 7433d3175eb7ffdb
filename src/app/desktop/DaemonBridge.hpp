#pragma once

#include <memory>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/UiThread.hpp"
#include "daemon/core/DaemonManager.hpp"
#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"

namespace bexil::desktop {

// The daemon object seen from the UI thread: its running state and machine
// id mirrored after each change, start and stop posted to the main actor,
// and pairings made through a PairingService of each view's own.
class DaemonBridge final : public DaemonControl {
public:
    DaemonBridge(std::shared_ptr<DaemonManager> daemon, BackendClient& backend, HttpClient& http, UiPost post);
    ~DaemonBridge() override;

    bool isRunning() const override { return running_; }
    std::optional<Uuid> machineId() const override { return machineId_; }
    std::optional<std::string> lastError() const override { return lastError_; }
    std::optional<std::string> lanNotice() const override { return lanNotice_; }
    void start() override;
    void stop() override;
    void forgetPhones() override;
    std::unique_ptr<PairingBackend> makePairingBackend() override;
    ChangePublisher& changes() override { return changes_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool running_ = false;
    std::optional<Uuid> machineId_;
    std::optional<std::string> lastError_;
    std::optional<std::string> lanNotice_;
    ChangePublisher changes_;
};

}  // namespace bexil::desktop
