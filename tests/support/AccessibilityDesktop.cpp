/*
 * Brings up a throwaway desktop session in steps that build on each other: the display, then the
 * session bus, then the accessibility launcher, which needs both. A step that fails puts its
 * reason in whyNot and returns null, and the destructor ends whatever had started. The address
 * printed by the session bus is kept, because the launcher's environment, the environment given to
 * programs and the readiness check all use it.
 */
#include "support/AccessibilityDesktop.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <systemd/sd-bus.h>

#include "support/BusConfig.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Opens a fresh private connection for each question, so a failed attempt leaves nothing behind
// for the next. A successful GetAddress call is the proof that the service is up; the address
// itself is not used.
bool accessibilityBusAnswers(const std::string& sessionAddress) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool answered = false;
    if (sd_bus_set_address(bus, sessionAddress.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        answered = sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error,
                                      &reply, "") >= 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    // Reached after a failed step too; only a failed sd_bus_new, which leaves nothing to release,
    // returns earlier.
    sd_bus_flush_close_unref(bus);
    return answered;
}

}  // namespace

std::unique_ptr<AccessibilityDesktop> AccessibilityDesktop::start(std::string& whyNot) {
    for (const char* tool : {kDbusDaemon, kBusLauncher}) {
        if (::access(tool, X_OK) != 0) {
            whyNot = std::string(tool) + " is not installed";
            return nullptr;
        }
    }
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<AccessibilityDesktop> desktop(new AccessibilityDesktop);
    desktop->display_ = XvfbDisplay::start(whyNot);
    if (!desktop->display_) return nullptr;

    auto config = desktop->folder_ / "session.conf";
    writeOpenBusConfig(config, desktop->folder_ / "session-bus", "session");
    auto environment = RunningProgram::inheritedVariables();
    environment["HOME"] = desktop->folder_.path().string();
    environment["XDG_RUNTIME_DIR"] = desktop->folder_.path().string();
    desktop->sessionBus_ = std::make_unique<RunningProgram>(
        kDbusDaemon,
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"},
        environment);
    auto address = desktop->sessionBus_->waitForLine("unix:");
    if (!address) {
        whyNot = "the session dbus-daemon did not start";
        return nullptr;
    }
    // waitForLine gives the text after the prefix, so the prefix is put back to make a full
    // address.
    desktop->sessionAddress_ = "unix:" + *address;

    if (!desktop->startAccessibilityBus(whyNot)) return nullptr;
    return desktop;
}

AccessibilityDesktop::~AccessibilityDesktop() {
    // Ends the programs in the reverse of their start order, so none loses a bus or display it
    // still uses. After a start that failed half-way, the missing ones are null and reset does
    // nothing.
    launcher_.reset();
    sessionBus_.reset();
    display_.reset();
}

EnvironmentMap AccessibilityDesktop::environment() const {
    auto variables = RunningProgram::inheritedVariables();
    variables["HOME"] = folder_.path().string();
    variables["XDG_RUNTIME_DIR"] = folder_.path().string();
    variables["DISPLAY"] = display_->name();
    variables["DBUS_SESSION_BUS_ADDRESS"] = sessionAddress_;
    variables["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    variables["QT_ACCESSIBILITY"] = "1";
    // Qt's own allocations at exit are not the test's matter.
    variables["ASAN_OPTIONS"] = "detect_leaks=0";
    return variables;
}

std::function<std::optional<std::string>(const char*)> AccessibilityDesktop::getenv() const {
    // The look-up owns a copy of the variables, so it stays usable after the desktop is gone.
    return [variables = environment()](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

void AccessibilityDesktop::stopAccessibilityBus() { launcher_.reset(); }

bool AccessibilityDesktop::startAccessibilityBus(std::string& whyNot) {
    launcher_ =
        std::make_unique<RunningProgram>(kBusLauncher, std::vector<std::string>{"--launch-immediately"}, environment());
    auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    // Starting the process does not mean the service is ready, so ask every 50 ms until it answers
    // or the deadline passes.
    while (!accessibilityBusAnswers(sessionAddress_)) {
        if (std::chrono::steady_clock::now() > until) {
            whyNot = "the accessibility bus launcher did not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace bexil::testing
