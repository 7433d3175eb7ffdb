#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bexil {

// Watches the system's prompt processes for dialogs a remote user may have
// to answer. Main actor.
class SystemDialogDetector {
public:
    struct Button {
        std::string label;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
    };

    struct Dialog {
        std::string id;
        std::string owner;
        std::string title;
        std::string body;
        std::vector<Button> buttons;
        bool remotelyActionable = false;
    };

    virtual ~SystemDialogDetector() = default;

    // Main-actor callbacks, installed by daemon start.
    virtual void setOnDialogAppeared(std::function<void(Dialog)> callback) = 0;
    virtual void setOnDialogDismissed(std::function<void(std::string dialogId)> callback) = 0;

    // Starts the 1 s poll that calls the two callbacks.
    virtual void start() = 0;
    // Cancels the poll and forgets the current dialog.
    virtual void stop() = 0;

    enum class ClickOutcome {
        pressed,
        // No accessibility right, a dialog that is gone, one that is not
        // remotely actionable, or no button of that label.
        notFound,
        // The press was tried and took no effect (the button went meanwhile).
        notPressed,
    };
    // May run on any thread.
    using ClickDone = std::function<void(ClickOutcome outcome)>;

    // Presses the dialog's button; `done` hears the press's own outcome.
    virtual void clickButton(const std::string& dialogId, const std::string& label, ClickDone done) = 0;
};

// Finds no dialogs: this platform offers no view into other programs'
// prompts.
class NullSystemDialogDetector final : public SystemDialogDetector {
public:
    void setOnDialogAppeared(std::function<void(Dialog)> callback) override { onAppeared_ = std::move(callback); }
    void setOnDialogDismissed(std::function<void(std::string)> callback) override {
        onDismissed_ = std::move(callback);
    }
    void start() override {}
    void stop() override {}
    void clickButton(const std::string&, const std::string&, ClickDone done) override {
        if (done) done(ClickOutcome::notFound);
    }

private:
    std::function<void(Dialog)> onAppeared_;
    std::function<void(std::string)> onDismissed_;
};

}  // namespace bexil
