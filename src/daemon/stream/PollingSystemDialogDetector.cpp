#include "daemon/stream/PollingSystemDialogDetector.hpp"

#include <boost/asio/post.hpp>

namespace bexil::stream {

namespace {

template <class Visit>
void walk(const AccessibilityElement& element, const Visit& visit) {
    visit(element);
    for (const auto& child : element.children) walk(child, visit);
}

}  // namespace

PollingSystemDialogDetector::PollingSystemDialogDetector(std::shared_ptr<AccessibilityTree> tree,
                                                         std::shared_ptr<Clock> clock,
                                                         boost::asio::any_io_executor executor, LogCallback log)
    : tree_(std::move(tree)), clock_(std::move(clock)), executor_(std::move(executor)), log_(std::move(log)) {}

PollingSystemDialogDetector::~PollingSystemDialogDetector() {
    *alive_ = false;
    if (pollTask_) pollTask_->cancel();
}

bool PollingSystemDialogDetector::isClickableOwner(const std::string& bundleIdentifier) {
    return bundleIdentifier == "com.apple.UserNotificationCenter" ||
           bundleIdentifier == "com.apple.coreservices.uiagent";
}

bool PollingSystemDialogDetector::isReportOnlyOwner(const std::string& bundleIdentifier) {
    return bundleIdentifier == "com.apple.SecurityAgent" || bundleIdentifier == "com.apple.security.authtrampoline";
}

void PollingSystemDialogDetector::start() {
    if (pollTask_) return;
    std::weak_ptr<bool> alive = alive_;
    auto tick = [this, alive] {
        if (alive.lock() && pollTask_) poll();
    };
    pollTask_ = scheduleRepeating(*clock_, executor_, std::chrono::seconds(1), tick);
    // The first poll runs at once.
    boost::asio::post(executor_, tick);
}

void PollingSystemDialogDetector::stop() {
    if (pollTask_) pollTask_->cancel();
    pollTask_.reset();
    currentDialogId_.reset();
}

std::optional<SystemDialogDetector::Dialog> PollingSystemDialogDetector::readDialog(
    const AccessibleApplication& application) {
    if (!application.bundleIdentifier) return std::nullopt;
    auto windows = tree_->windows(application.processId);
    if (!windows) return std::nullopt;
    for (const auto& window : *windows) {
        if (window.minimized.value_or(false)) continue;
        std::string title = window.title.value_or("");
        std::string body;
        std::vector<Button> buttons;
        bool secureField = false;
        walk(window, [&](const AccessibilityElement& element) {
            if (element.role == "AXStaticText" && element.value && !element.value->empty()) {
                if (!body.empty()) body += '\n';
                body += *element.value;
            }
            if (element.role == "AXButton" && element.title && !element.title->empty() && element.position &&
                element.size)
                buttons.push_back(
                    {*element.title, element.position->x, element.position->y, element.size->x, element.size->y});
            if (element.role == "AXTextField" && element.subrole == "AXSecureTextField") secureField = true;
        });
        if (title.empty() && body.empty() && buttons.empty()) continue;
        Dialog dialog;
        dialog.id = std::to_string(application.processId) + ":" + title + ":";
        for (std::size_t i = 0; i < buttons.size(); ++i) dialog.id += (i ? "|" : "") + buttons[i].label;
        dialog.owner = *application.bundleIdentifier;
        dialog.title = title;
        dialog.body = body;
        dialog.remotelyActionable = !isReportOnlyOwner(dialog.owner) && !secureField && !buttons.empty();
        dialog.buttons = std::move(buttons);
        return dialog;
    }
    return std::nullopt;
}

void PollingSystemDialogDetector::poll() {
    if (!tree_->isTrusted()) {
        if (!saidUnavailable_) log_("SystemDialogDetector: " + tree_->unavailableReason());
        saidUnavailable_ = true;
        return;
    }
    for (const auto& application : tree_->runningApplications()) {
        const std::string owner = application.bundleIdentifier.value_or("");
        if (!isClickableOwner(owner) && !isReportOnlyOwner(owner)) continue;
        auto dialog = readDialog(application);
        if (!dialog) continue;
        if (dialog->id == currentDialogId_) return;
        if (auto previous = std::exchange(currentDialogId_, dialog->id); previous && onDismissed_)
            onDismissed_(*previous);
        if (onAppeared_) onAppeared_(std::move(*dialog));
        return;
    }
    if (auto previous = std::exchange(currentDialogId_, std::nullopt); previous && onDismissed_)
        onDismissed_(*previous);
}

void PollingSystemDialogDetector::clickButton(const std::string& dialogId, const std::string& label, ClickDone done) {
    auto report = [&done](ClickOutcome outcome) {
        if (done) done(outcome);
    };
    if (!tree_->isTrusted()) return report(ClickOutcome::notFound);
    for (const auto& application : tree_->runningApplications()) {
        if (!isClickableOwner(application.bundleIdentifier.value_or(""))) continue;
        auto dialog = readDialog(application);
        if (!dialog || dialog->id != dialogId) continue;
        if (!dialog->remotelyActionable) return report(ClickOutcome::notFound);
        for (const auto& button : dialog->buttons) {
            if (button.label != label) continue;
            tree_->click({button.x + button.width / 2, button.y + button.height / 2},
                         [done = std::move(done)](bool pressed) {
                             if (done) done(pressed ? ClickOutcome::pressed : ClickOutcome::notPressed);
                         });
            return;
        }
        return report(ClickOutcome::notFound);
    }
    report(ClickOutcome::notFound);
}

}  // namespace bexil::stream
