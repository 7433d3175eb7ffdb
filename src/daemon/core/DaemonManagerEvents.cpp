// DaemonManager's system events: lost permissions and system dialogs,
// announced to every phone.
#include <boost/json.hpp>

#include "daemon/core/DaemonManager.hpp"

namespace bexil {

void DaemonManager::broadcastPermissionsStatus(const BexilPermissions& current) {
    broadcast(WSPacket(WSAction::permissionsStatus, current.payload()));
}

void DaemonManager::handlePermissionChange(const BexilPermissions& previous, const BexilPermissions& current) {
    std::string list;
    auto collect = [&list](bool before, bool now, std::string_view name) {
        if (!before || now) return;
        if (!list.empty()) list += ", ";
        list += name;
    };
    collect(previous.screenRecording, current.screenRecording, "Screen Recording");
    collect(previous.accessibility, current.accessibility, "Accessibility");
    collect(previous.automation, current.automation, "Automation");
    collect(previous.fullDiskAccess, current.fullDiskAccess, "Full Disk Access");
    if (list.empty()) return;

    log("Permission revoked: " + list);
    push_->showLocalNotification(
        "Bexil permission revoked",
        list + " was disabled. Bexil can't function remotely without it — open Bexil's setup to see what it needs.");
    post([text = list + " was disabled"](DaemonManager& self) { self.push_->notifySystemPrompt(text); });
}

namespace {

std::optional<std::string> buttonsJson(const std::vector<stream::SystemDialogDetector::Button>& buttons) {
    try {
        boost::json::array array;
        array.reserve(buttons.size());
        for (const auto& button : buttons) {
            array.push_back(boost::json::object{{"label", button.label},
                                                {"x", button.x},
                                                {"y", button.y},
                                                {"width", button.width},
                                                {"height", button.height}});
        }
        return boost::json::serialize(array);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void DaemonManager::handleSystemDialogDetected(const stream::SystemDialogDetector::Dialog& dialog) {
    WSPacket::Payload payload{{"id", dialog.id},
                              {"owner", dialog.owner},
                              {"title", dialog.title},
                              {"body", dialog.body},
                              {"remotelyActionable", dialog.remotelyActionable ? "true" : "false"}};
    if (auto buttons = buttonsJson(dialog.buttons)) payload["buttons"] = std::move(*buttons);
    broadcast(WSPacket(WSAction::systemDialogDetected, std::move(payload)));
    push_->notifySystemPrompt(dialog.title);
}

void DaemonManager::handleSystemDialogDismissed(const std::string& dialogId) {
    broadcast(WSPacket(WSAction::systemDialogDismissed, WSPacket::Payload{{"id", dialogId}}));
}

void DaemonManager::handleSystemDialogClickButton(const WSPacket& packet) {
    auto id = packet.value("id");
    auto label = packet.value("label");
    if (!id || !label) return;
    std::string dialogId(*id);
    std::string buttonLabel(*label);
    if (systemDialogDetector_->clickButton(dialogId, buttonLabel))
        log("system dialog: clicked '" + buttonLabel + "' on dialog " + dialogId);
    else
        log("system dialog: click '" + buttonLabel + "' on " + dialogId + " — dialog not found or not actionable");
}

void DaemonManager::installSystemDialogCallbacks() {
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    systemDialogDetector_->setOnDialogAppeared([weak](stream::SystemDialogDetector::Dialog dialog) {
        auto self = weak.lock();
        if (!self) return;
        self->lastSystemDialog_ = dialog;
        self->post([dialog = std::move(dialog)](DaemonManager& daemon) { daemon.handleSystemDialogDetected(dialog); });
    });
    systemDialogDetector_->setOnDialogDismissed([weak](std::string dialogId) {
        auto self = weak.lock();
        if (!self) return;
        if (self->lastSystemDialog_ && self->lastSystemDialog_->id == dialogId) self->lastSystemDialog_.reset();
        self->post(
            [dialogId = std::move(dialogId)](DaemonManager& daemon) { daemon.handleSystemDialogDismissed(dialogId); });
    });
}

void DaemonManager::installPermissionCallback() {
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    permissionMonitor_->setOnChange([weak](std::optional<BexilPermissions> previous, BexilPermissions current) {
        auto self = weak.lock();
        if (!self) return;
        self->post([current](DaemonManager& daemon) { daemon.broadcastPermissionsStatus(current); });
        // The revocation report comes before the broadcast task runs.
        if (previous) self->handlePermissionChange(*previous, current);
    });
}

}  // namespace bexil
