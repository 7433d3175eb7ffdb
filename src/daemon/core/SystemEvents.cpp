#include "daemon/core/SystemEvents.hpp"

#include <boost/json.hpp>

namespace bexil {
namespace asio = boost::asio;

SystemEvents::SystemEvents(DaemonContext& daemon, std::shared_ptr<SystemDialogDetector> dialogs,
                           std::shared_ptr<PermissionMonitor> permissions,
                           std::shared_ptr<PushNotificationService> push)
    : daemon_(daemon), dialogs_(std::move(dialogs)), permissions_(std::move(permissions)), push_(std::move(push)) {}

void SystemEvents::start() {
    installSystemDialogCallbacks();
    dialogs_->start();
    daemon_.log("System dialog detector started");

    installPermissionCallback();
    permissions_->start();
    daemon_.log("Permission monitor started");
}

void SystemEvents::stop() {
    dialogs_->stop();
    permissions_->cancelPolling();
}

PacketRoutes SystemEvents::routes() {
    using enum WSAction;
    return {
        PacketRoute::awaits(permissionsStatusRequest,
                            [this](std::string clientId, WSPacket packet) -> asio::awaitable<void> {
                                auto reading = co_await permissions_->readCurrentPermissions();
                                daemon_.send(WSPacket(permissionsStatus, reading.payload(), packet.id()), clientId);
                            }),
        PacketRoute::now(systemDialogClickButton,
                         [this](const std::string&, const WSPacket& packet) { handleSystemDialogClickButton(packet); }),
    };
}

void SystemEvents::broadcastPermissionsStatus(const BexilPermissions& current) {
    daemon_.broadcast(WSPacket(WSAction::permissionsStatus, current.payload()));
}

void SystemEvents::handlePermissionChange(const BexilPermissions& previous, const BexilPermissions& current) {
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

    daemon_.log("Permission revoked: " + list);
    push_->showLocalNotification(
        "Bexil permission revoked",
        list + " was disabled. Bexil can't function remotely without it — open Bexil's setup to see what it needs.");
    daemon_.post([this, text = list + " was disabled"] { push_->notifySystemPrompt(text); });
}

namespace {

std::optional<std::string> buttonsJson(const std::vector<SystemDialogDetector::Button>& buttons) {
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
        // The dialog still goes out, without its buttons.
        return std::nullopt;
    }
}

}  // namespace

void SystemEvents::handleSystemDialogDetected(const SystemDialogDetector::Dialog& dialog) {
    WSPacket::Payload payload{{"id", dialog.id},
                              {"owner", dialog.owner},
                              {"title", dialog.title},
                              {"body", dialog.body},
                              {"remotelyActionable", dialog.remotelyActionable ? "true" : "false"}};
    if (auto buttons = buttonsJson(dialog.buttons)) payload["buttons"] = std::move(*buttons);
    daemon_.broadcast(WSPacket(WSAction::systemDialogDetected, std::move(payload)));
    push_->notifySystemPrompt(dialog.title);
}

void SystemEvents::handleSystemDialogDismissed(const std::string& dialogId) {
    daemon_.broadcast(WSPacket(WSAction::systemDialogDismissed, WSPacket::Payload{{"id", dialogId}}));
}

void SystemEvents::handleSystemDialogClickButton(const WSPacket& packet) {
    auto id = packet.value("id");
    auto label = packet.value("label");
    if (!id || !label) return;
    std::string dialogId(*id);
    std::string buttonLabel(*label);
    using Outcome = SystemDialogDetector::ClickOutcome;
    auto weak = daemon_.weakContext();
    // The log tells what the press did, once it has been tried.
    dialogs_->clickButton(dialogId, buttonLabel, [weak, this, dialogId, buttonLabel](Outcome outcome) {
        auto daemon = weak.lock();
        if (!daemon) return;
        daemon->post([this, dialogId, buttonLabel, outcome] {
            switch (outcome) {
            case Outcome::pressed:
                daemon_.log("system dialog: clicked '" + buttonLabel + "' on dialog " + dialogId);
                return;
            case Outcome::notFound:
                daemon_.log("system dialog: click '" + buttonLabel + "' on " + dialogId +
                            " — dialog not found or not actionable");
                return;
            case Outcome::notPressed:
                daemon_.log("system dialog: click '" + buttonLabel + "' on " + dialogId +
                            " — the button did not take the press");
                return;
            }
        });
    });
}

// The part lives as long as the daemon: a callback that finds the daemon
// alive finds this too.
void SystemEvents::installSystemDialogCallbacks() {
    auto weak = daemon_.weakContext();
    dialogs_->setOnDialogAppeared([weak, this](SystemDialogDetector::Dialog dialog) {
        auto daemon = weak.lock();
        if (!daemon) return;
        lastSystemDialog_ = dialog;
        daemon->post([this, dialog = std::move(dialog)] { handleSystemDialogDetected(dialog); });
    });
    dialogs_->setOnDialogDismissed([weak, this](std::string dialogId) {
        auto daemon = weak.lock();
        if (!daemon) return;
        if (lastSystemDialog_ && lastSystemDialog_->id == dialogId) lastSystemDialog_.reset();
        daemon->post([this, dialogId = std::move(dialogId)] { handleSystemDialogDismissed(dialogId); });
    });
}

void SystemEvents::installPermissionCallback() {
    auto weak = daemon_.weakContext();
    permissions_->setOnChange([weak, this](std::optional<BexilPermissions> previous, BexilPermissions current) {
        auto daemon = weak.lock();
        if (!daemon) return;
        daemon->post([this, current] { broadcastPermissionsStatus(current); });
        // The revocation report comes before the broadcast task runs.
        if (previous) handlePermissionChange(*previous, current);
    });
}

}  // namespace bexil
