#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/core/families/SystemDialogDetector.hpp"
#include "platform/AccessibilityTree.hpp"
#include "platform/Clock.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::stream {

// Looks once a second through the accessibility tree for the prompt windows
// of the system's prompt agents and reports the one it tracks as it appears
// and goes. Main actor.
class PollingSystemDialogDetector final : public SystemDialogDetector {
public:
    PollingSystemDialogDetector(std::shared_ptr<AccessibilityTree> tree, std::shared_ptr<Clock> clock,
                                boost::asio::any_io_executor executor, LogCallback log);
    ~PollingSystemDialogDetector() override;

    void setOnDialogAppeared(std::function<void(Dialog)> callback) override { onAppeared_ = std::move(callback); }
    void setOnDialogDismissed(std::function<void(std::string)> callback) override {
        onDismissed_ = std::move(callback);
    }
    void start() override;
    void stop() override;
    void clickButton(const std::string& dialogId, const std::string& label, ClickDone done) override;

    void poll();
    std::optional<Dialog> readDialog(const AccessibleApplication& application);
    const std::optional<std::string>& currentDialogId() const noexcept { return currentDialogId_; }

    static bool isClickableOwner(const std::string& bundleIdentifier);
    static bool isReportOnlyOwner(const std::string& bundleIdentifier);

private:
    std::shared_ptr<AccessibilityTree> tree_;
    std::shared_ptr<Clock> clock_;
    boost::asio::any_io_executor executor_;
    LogCallback log_;
    std::optional<std::string> currentDialogId_;
    std::unique_ptr<ScheduledTimer> pollTask_;
    std::function<void(Dialog)> onAppeared_;
    std::function<void(std::string)> onDismissed_;
    bool saidUnavailable_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bexil::stream
