#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/families/BexilPermissions.hpp"
#include "daemon/core/families/PacketRoute.hpp"
#include "daemon/core/families/PermissionMonitor.hpp"
#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/core/families/SystemDialogDetector.hpp"

namespace bexil {

// What the system itself does to the machine, told to every phone: the
// dialogs that appear and go, and permissions that are lost. Main actor,
// except the monitors' callbacks.
class SystemEvents {
public:
    SystemEvents(DaemonContext& daemon, std::shared_ptr<SystemDialogDetector> dialogs,
                 std::shared_ptr<PermissionMonitor> permissions, std::shared_ptr<PushNotificationService> push);
    SystemEvents(const SystemEvents&) = delete;
    SystemEvents& operator=(const SystemEvents&) = delete;

    // Installs the callbacks and starts both monitors.
    void start();
    void stop();

    // "permissions:status_request" and "system_dialog:click_button".
    PacketRoutes routes();

    void broadcastPermissionsStatus(const BexilPermissions& current);
    void handlePermissionChange(const BexilPermissions& previous, const BexilPermissions& current);
    void handleSystemDialogDetected(const SystemDialogDetector::Dialog& dialog);
    void handleSystemDialogDismissed(const std::string& dialogId);
    void handleSystemDialogClickButton(const WSPacket& packet);
    // The monitor callbacks; they hold the daemon weakly.
    void installSystemDialogCallbacks();
    void installPermissionCallback();

    const std::optional<SystemDialogDetector::Dialog>& lastSystemDialog() const noexcept { return lastSystemDialog_; }

private:
    DaemonContext& daemon_;
    std::shared_ptr<SystemDialogDetector> dialogs_;
    std::shared_ptr<PermissionMonitor> permissions_;
    std::shared_ptr<PushNotificationService> push_;
    std::optional<SystemDialogDetector::Dialog> lastSystemDialog_;
};

}  // namespace bexil
