#include "platform/linux/AtspiAccessibilityTree.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <systemd/sd-bus.h>

namespace bexil {

namespace {

constexpr const char* kNoBus = "this session has no accessibility bus; system dialogs are not detected";
constexpr const char* kBusSilent = "the accessibility bus does not answer; system dialogs are not detected";

constexpr std::size_t kMaxWindowsPerApplication = 64;

bool hasState(std::uint64_t states, std::uint32_t state) { return (states >> (state % 64)) & 1; }

std::string executableName(std::int32_t processId) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(processId) + "/exe", error);
    return error ? std::string() : target.filename().string();
}

}  // namespace

struct AtspiAccessibilityTree::Walk {
    std::chrono::steady_clock::time_point deadline;
    int elements = 0;
    std::vector<PressTarget> buttons;

    bool exhausted() const { return elements >= kMaxElementsPerRead || std::chrono::steady_clock::now() >= deadline; }
};

AtspiAccessibilityTree::AtspiAccessibilityTree(GetEnv getenv) : AtspiAccessibilityTree(Options{std::move(getenv)}) {}

AtspiAccessibilityTree::AtspiAccessibilityTree(Options options) : options_(std::move(options)) {
    if (!options_.getenv)
        options_.getenv = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
}

AtspiAccessibilityTree::~AtspiAccessibilityTree() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

std::map<std::string, std::string> AtspiAccessibilityTree::defaultOwners() {
    // Authentication and secret prompts are only ever reported; the portals'
    // consent prompts may be answered from the phone.
    const std::string reportOnly = "com.apple.SecurityAgent";
    const std::string clickable = "com.apple.coreservices.uiagent";
    std::map<std::string, std::string> owners;
    for (const char* name :
         {"polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
          "polkit-mate-authentication-agent-1", "lxpolkit", "lxqt-policykit-agent", "xfce-polkit", "gcr-prompter",
          "pinentry-gnome3", "pinentry-gtk-2", "pinentry-qt", "ssh-askpass", "gnome-ssh-askpass", "ksshaskpass"})
        owners[name] = reportOnly;
    for (const char* name : {"xdg-desktop-portal-gtk", "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde"})
        owners[name] = clickable;
    return owners;
}

std::optional<std::string> AtspiAccessibilityTree::environment(const char* name) const {
    auto value = options_.getenv(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

bool AtspiAccessibilityTree::isTrusted() {
    bool anyAddress =
        environment("AT_SPI_BUS_ADDRESS") || environment("DBUS_SESSION_BUS_ADDRESS") || environment("XDG_RUNTIME_DIR");
    std::lock_guard lock(mutex_);
    if (!anyAddress) {
        // Nothing to look for: no thread, no bus call.
        state_ = BusState::none;
        return false;
    }
    if (state_ == BusState::none || state_ == BusState::unreachable) {
        if (std::chrono::steady_clock::now() - lastLookup_ >= options_.lookupRetry && !lookupDue_) {
            lookupDue_ = true;
            startWorker();
            wake_.notify_one();
        }
        return false;
    }
    // Until the first look-up ends the bus is taken as there: a poll then
    // only finds nothing yet.
    startWorker();
    return true;
}

std::string AtspiAccessibilityTree::unavailableReason() {
    std::lock_guard lock(mutex_);
    if (state_ == BusState::none) return kNoBus;
    if (state_ == BusState::unreachable) return kBusSilent;
    return "";
}

std::vector<AccessibleApplication> AtspiAccessibilityTree::runningApplications() {
    std::lock_guard lock(mutex_);
    if (state_ == BusState::none || state_ == BusState::unreachable) return {};
    startWorker();
    readWanted_ = true;
    wake_.notify_one();
    return snapshot_->applications;
}

std::optional<std::vector<AccessibilityElement>> AtspiAccessibilityTree::windows(std::int32_t processId) {
    std::lock_guard lock(mutex_);
    if (auto found = snapshot_->windows.find(processId); found != snapshot_->windows.end()) return found->second;
    return std::nullopt;
}

void AtspiAccessibilityTree::click(ScreenPoint point, ClickDone done) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != BusState::none && state_ != BusState::unreachable && !stopping_) {
            startWorker();
            presses_.push_back({point, std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    if (done) done(false);
}

void AtspiAccessibilityTree::startWorker() {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void AtspiAccessibilityTree::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || lookupDue_ || readWanted_ || !presses_.empty(); });
        if (stopping_) {
            // A press that never ran took no effect.
            auto left = std::exchange(presses_, {});
            lock.unlock();
            for (auto& press : left)
                if (press.done) press.done(false);
            return;
        }
        bool lookup = std::exchange(lookupDue_, false);
        bool read = std::exchange(readWanted_, false);
        auto presses = std::exchange(presses_, {});
        if (lookup) lastLookup_ = std::chrono::steady_clock::now();
        lock.unlock();

        if (lookup) lookUpBus();
        if (connection_) {
            for (auto& press : presses) {
                bool pressed = pressAt(press.point);
                if (press.done) press.done(pressed);
            }
            // A press changes what shows: read again at once.
            std::shared_ptr<const Snapshot> snapshot;
            if (read || !presses.empty()) snapshot = std::make_shared<const Snapshot>(readDesktop());
            lock.lock();
            if (!connection_->broken()) {
                if (snapshot) snapshot_ = std::move(snapshot);
            } else {
                // The bus went (its launcher ended or restarted): look it up
                // again. What was read last stands until then, as a prompt
                // is not gone because the bus is.
                state_ = BusState::unknown;
                lookupDue_ = true;
            }
            lock.unlock();
            if (connection_->broken()) {
                connection_.reset();
                peers_.clear();
            }
        } else {
            // No bus to press through.
            for (auto& press : presses)
                if (press.done) press.done(false);
        }
        lock.lock();
    }
}

void AtspiAccessibilityTree::lookUpBus() {
    connection_.reset();
    peers_.clear();
    auto address =
        accessibilityBusAddress([this](const char* name) { return environment(name); }, options_.lookupTimeout);
    BusState state = BusState::none;
    if (address) {
        connection_ = AtspiConnection::connect(*address, options_.callTimeout);
        state = connection_ ? BusState::connected : BusState::unreachable;
    }
    std::lock_guard lock(mutex_);
    state_ = state;
}

std::optional<AtspiAccessibilityTree::Peer> AtspiAccessibilityTree::peer(const AtspiObject& application) {
    if (auto known = peers_.find(application.busName); known != peers_.end()) return known->second;
    auto processId = connection_->processId(application.busName);
    if (!processId) return std::nullopt;
    Peer peer{*processId, std::nullopt};
    auto owner = options_.owners.find(executableName(*processId));
    if (owner == options_.owners.end()) {
        if (auto name = connection_->name(application)) owner = options_.owners.find(*name);
    }
    if (owner != options_.owners.end()) peer.owner = owner->second;
    peers_[application.busName] = peer;
    return peer;
}

AtspiAccessibilityTree::Snapshot AtspiAccessibilityTree::readDesktop() {
    Snapshot snapshot;
    auto applications = connection_->children({AtspiConnection::kRegistry, AtspiConnection::kRootPath});
    if (!applications) return snapshot;
    if (applications->size() > kMaxApplications) applications->resize(kMaxApplications);

    Walk walk;
    walk.deadline = std::chrono::steady_clock::now() + kReadBudget;
    std::map<std::string, Peer> seen;
    for (const auto& application : *applications) {
        auto found = peer(application);
        if (!found) continue;
        seen[application.busName] = *found;
        snapshot.applications.push_back({found->processId, found->owner});
        // Only the prompt agents are walked.
        if (!found->owner || walk.exhausted()) continue;
        auto windowObjects = connection_->children(application);
        if (!windowObjects) continue;
        auto& windows = snapshot.windows[found->processId];
        for (std::size_t i = 0; i < windowObjects->size() && i < kMaxWindowsPerApplication; ++i) {
            if (auto window = readWindow((*windowObjects)[i], walk)) windows.push_back(std::move(*window));
        }
    }
    // Names that left the bus are never seen again.
    peers_ = std::move(seen);
    snapshot.buttons = std::move(walk.buttons);
    return snapshot;
}

std::optional<AccessibilityElement> AtspiAccessibilityTree::readWindow(const AtspiObject& window, Walk& walk) {
    auto states = connection_->states(window);
    // A window that is not shown (hidden, closed, not yet mapped) is no prompt.
    if (!states || !hasState(*states, AtspiConnection::kStateVisible)) return std::nullopt;
    auto element = readElement(window, 0, walk);
    if (!element) return std::nullopt;
    element->role = "AXWindow";
    element->minimized = hasState(*states, AtspiConnection::kStateIconified);
    return element;
}

std::optional<AccessibilityElement> AtspiAccessibilityTree::readElement(const AtspiObject& object, int depth,
                                                                        Walk& walk) {
    if (walk.exhausted()) return std::nullopt;
    ++walk.elements;
    AccessibilityElement element;
    auto role = connection_->role(object);
    auto name = connection_->name(object);
    bool leaf = false;
    switch (role.value_or(0)) {
    case AtspiConnection::kRoleLabel:
    case AtspiConnection::kRoleStatic:
        element.role = "AXStaticText";
        element.value = name;
        break;
    case AtspiConnection::kRolePushButton:
        // Its label is part of it, not text of the prompt.
        leaf = true;
        element.role = "AXButton";
        element.title = name;
        if (auto extents = connection_->screenExtents(object)) {
            element.position = ScreenPoint{double(extents->x), double(extents->y)};
            element.size = ScreenPoint{double(extents->width), double(extents->height)};
            if (name && !name->empty())
                walk.buttons.push_back(
                    {object, element.position->x, element.position->y, element.size->x, element.size->y});
        }
        break;
    case AtspiConnection::kRolePasswordText:
        element.role = "AXTextField";
        element.subrole = "AXSecureTextField";
        break;
    case AtspiConnection::kRoleText:
    case AtspiConnection::kRoleEntry: element.role = "AXTextField"; break;
    default: element.title = name; break;
    }
    if (leaf || depth >= kMaxDepth) return element;
    auto children = connection_->children(object);
    if (!children) return element;
    for (std::size_t i = 0; i < children->size() && i < kMaxChildren; ++i) {
        if (auto child = readElement((*children)[i], depth + 1, walk)) element.children.push_back(std::move(*child));
    }
    return element;
}

bool AtspiAccessibilityTree::pressAt(ScreenPoint point) {
    std::shared_ptr<const Snapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = snapshot_;
    }
    const PressTarget* chosen = nullptr;
    for (const auto& button : snapshot->buttons) {
        bool centred = std::abs(button.x + button.width / 2 - point.x) < 0.5 &&
                       std::abs(button.y + button.height / 2 - point.y) < 0.5;
        if (centred) {
            chosen = &button;
            break;
        }
        bool inside = point.x >= button.x && point.x < button.x + button.width && point.y >= button.y &&
                      point.y < button.y + button.height;
        if (inside && !chosen) chosen = &button;
    }
    return chosen && connection_->press(chosen->object);
}

}  // namespace bexil
