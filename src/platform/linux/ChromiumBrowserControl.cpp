#include "platform/linux/ChromiumBrowserControl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include <boost/json/array.hpp>

namespace bexil {

namespace json = boost::json;

namespace {

std::string textOf(const json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<std::int64_t> windowOf(DevToolsSession& session, const std::string& targetId) {
    try {
        auto answer = session.call("Browser.getWindowForTarget", {{"targetId", targetId}});
        const auto* id = answer.if_contains("windowId");
        if (id && id->is_int64()) return id->get_int64();
    } catch (const BrowserControlError&) {
        // A tab that closed meanwhile belongs to no window.
    }
    return std::nullopt;
}

// The browser reads commands on descriptor 3 and writes on 4.
constexpr int kBrowserReads = 3;
constexpr int kBrowserWrites = 4;

// Waits up to `limit` for the child to end; true once it has been reaped.
bool reaped(int pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        int result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

ChromiumBrowserControl::ChromiumBrowserControl(Options options) : options_(std::move(options)) {}

ChromiumBrowserControl::~ChromiumBrowserControl() {
    std::lock_guard lock(mutex_);
    endOwnBrowser();
}

void ChromiumBrowserControl::startOwnBrowser(const std::vector<std::string>& argv) {
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return;
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return;
    }
    // The child's ends move above 4 first, so placing one on 3 or 4 cannot
    // overwrite the other.
    int childReads = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
    int childWrites = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childReads, kBrowserReads);
    posix_spawn_file_actions_adddup2(&actions, childWrites, kBrowserWrites);
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    int failed =
        argv.empty() ? EINVAL : ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childReads);
    ::close(childWrites);
    if (failed != 0) {
        ::close(toBrowser[1]);
        ::close(fromBrowser[0]);
        return;
    }
    own_ = OwnBrowser{pid, std::make_unique<DevToolsSession>(toBrowser[1], fromBrowser[0], options_.timeout)};
    usedOrder_.clear();
}

void ChromiumBrowserControl::endOwnBrowser() {
    if (!own_) return;
    if (!own_->session->isBroken()) {
        try {
            own_->session->call("Browser.close");
        } catch (const BrowserControlError&) {
            // It goes below all the same.
        }
    }
    // Closing the pipes ends a browser that did not hear the request.
    own_->session.reset();
    if (!reaped(own_->pid, std::chrono::seconds(5))) {
        ::kill(own_->pid, SIGKILL);
        reaped(own_->pid, std::chrono::seconds(5));
    }
    own_.reset();
}

std::optional<int> ChromiumBrowserControl::ownBrowserProcess() {
    std::lock_guard lock(mutex_);
    if (!own_) return std::nullopt;
    return own_->pid;
}

std::vector<std::string> ChromiumBrowserControl::launchArguments(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& profileFolder, int width,
                                                                 int height, int x, int y) {
    return {executable.string(),
            "--user-data-dir=" + profileFolder.string(),
            "--remote-debugging-pipe",
            "--no-first-run",
            "--no-default-browser-check",
            "--new-window",
            "--window-size=" + std::to_string(width) + "," + std::to_string(height),
            "--window-position=" + std::to_string(x) + "," + std::to_string(y),
            "about:blank"};
}

DevToolsSession* ChromiumBrowserControl::connect(std::unique_ptr<DevToolsSession>& held) {
    for (const auto& file : options_.activePortFiles) {
        auto endpoint = DevToolsEndpoint::fromActivePortFile(file);
        if (!endpoint) continue;
        try {
            held = std::make_unique<DevToolsSession>(*endpoint, options_.timeout);
            return held.get();
        } catch (const BrowserControlError&) {
            // A file left behind by a browser that has quit.
        }
    }
    if (own_ && own_->session->isBroken()) endOwnBrowser();
    return own_ ? own_->session.get() : nullptr;
}

DevToolsSession& ChromiumBrowserControl::connectOrThrow(std::unique_ptr<DevToolsSession>& held) {
    auto* session = connect(held);
    if (!session)
        throw BrowserControlError(
            "No browser to control: only a Chromium window the daemon opened, or one whose DevTools channel is open, "
            "can be driven, and none is running");
    return *session;
}

void ChromiumBrowserControl::noteUsed(const std::string& targetId) {
    usedOrder_.erase(std::remove(usedOrder_.begin(), usedOrder_.end(), targetId), usedOrder_.end());
    usedOrder_.insert(usedOrder_.begin(), targetId);
}

std::vector<ChromiumBrowserControl::PageTab> ChromiumBrowserControl::pages(DevToolsSession& session) {
    std::vector<PageTab> pages;
    auto keep = [&pages](const json::object& object, const char* idKey) {
        auto url = textOf(object, "url");
        if (textOf(object, "type") != "page" || url.rfind("devtools://", 0) == 0) return;
        auto id = textOf(object, idKey);
        if (!id.empty()) pages.push_back({id, {textOf(object, "title"), url}});
    };
    if (session.hasHttpSide()) {
        // The HTTP list puts the tab used last first.
        auto list = session.httpGet("/json/list");
        if (list.is_array()) {
            for (const auto& entry : list.get_array())
                if (entry.is_object()) keep(entry.get_object(), "id");
        }
        return pages;
    }
    auto targets = session.call("Target.getTargets");
    if (const auto* infos = targets.if_contains("targetInfos"); infos && infos->is_array()) {
        for (const auto& entry : infos->get_array())
            if (entry.is_object()) keep(entry.get_object(), "targetId");
    }
    usedOrder_.erase(std::remove_if(usedOrder_.begin(), usedOrder_.end(),
                                    [&pages](const std::string& id) {
                                        return std::none_of(pages.begin(), pages.end(),
                                                            [&id](const PageTab& page) { return page.targetId == id; });
                                    }),
                     usedOrder_.end());
    // A tab new to us was opened since: it is in front, the newest first.
    for (const auto& page : pages) {
        if (std::find(usedOrder_.begin(), usedOrder_.end(), page.targetId) == usedOrder_.end()) noteUsed(page.targetId);
    }
    std::unordered_map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < usedOrder_.size(); ++i) rank[usedOrder_[i]] = i;
    std::sort(pages.begin(), pages.end(),
              [&rank](const PageTab& a, const PageTab& b) { return rank[a.targetId] < rank[b.targetId]; });
    return pages;
}

ChromiumBrowserControl::FrontWindow ChromiumBrowserControl::frontWindow(DevToolsSession& session) {
    auto pages = this->pages(session);
    seenOrder_.erase(std::remove_if(seenOrder_.begin(), seenOrder_.end(),
                                    [&pages](const std::string& id) {
                                        return std::none_of(pages.begin(), pages.end(),
                                                            [&id](const PageTab& page) { return page.targetId == id; });
                                    }),
                     seenOrder_.end());
    // Tabs new to this control join the end, the one used longest ago first.
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        if (std::find(seenOrder_.begin(), seenOrder_.end(), page->targetId) == seenOrder_.end()) {
            seenOrder_.push_back(page->targetId);
        }
    }
    FrontWindow front;
    if (pages.empty()) return front;
    front.activeTargetId = pages.front().targetId;
    auto window = windowOf(session, front.activeTargetId);
    for (auto& page : pages) {
        if (page.targetId == front.activeTargetId || (window && windowOf(session, page.targetId) == window)) {
            front.tabs.push_back(std::move(page));
        }
    }
    std::unordered_map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < seenOrder_.size(); ++i) rank[seenOrder_[i]] = i;
    std::sort(front.tabs.begin(), front.tabs.end(),
              [&rank](const PageTab& a, const PageTab& b) { return rank[a.targetId] < rank[b.targetId]; });
    return front;
}

std::string ChromiumBrowserControl::targetAt(DevToolsSession& session, std::int64_t index) {
    auto front = frontWindow(session);
    if (index < 1 || static_cast<std::uint64_t>(index) > front.tabs.size()) {
        throw BrowserControlError("No tab " + std::to_string(index) + " in the front window");
    }
    return front.tabs[static_cast<std::size_t>(index - 1)].targetId;
}

std::vector<BrowserControl::Tab> ChromiumBrowserControl::tabs() {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto& session = connectOrThrow(held);
    std::vector<Tab> tabs;
    for (auto& page : frontWindow(session).tabs) tabs.push_back(std::move(page.tab));
    return tabs;
}

void ChromiumBrowserControl::activateTab(std::int64_t index) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto& session = connectOrThrow(held);
    auto target = targetAt(session, index);
    session.call("Target.activateTarget", {{"targetId", target}});
    if (!held) noteUsed(target);
}

void ChromiumBrowserControl::closeTab(std::int64_t index) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto& session = connectOrThrow(held);
    session.call("Target.closeTarget", {{"targetId", targetAt(session, index)}});
}

void ChromiumBrowserControl::navigate(Navigation navigation) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto& session = connectOrThrow(held);
    auto target = frontWindow(session).activeTargetId;
    if (target.empty()) return;
    if (navigation == Navigation::reload) {
        session.callOnPage(target, "Page.reload");
        return;
    }
    auto history = session.callOnPage(target, "Page.getNavigationHistory");
    const auto* current = history.if_contains("currentIndex");
    const auto* entries = history.if_contains("entries");
    if (!current || !current->is_int64() || !entries || !entries->is_array()) return;
    auto to = current->get_int64() + (navigation == Navigation::back ? -1 : 1);
    const auto& list = entries->get_array();
    // At either end of the history there is nowhere to go, as with the keys.
    if (to < 0 || static_cast<std::uint64_t>(to) >= list.size()) return;
    const auto& entry = list[static_cast<std::size_t>(to)];
    if (!entry.is_object()) return;
    const auto* entryId = entry.get_object().if_contains("id");
    if (!entryId || !entryId->is_int64()) return;
    session.callOnPage(target, "Page.navigateToHistoryEntry", {{"entryId", entryId->get_int64()}});
}

void ChromiumBrowserControl::openWindow(int width, int height, int x, int y) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto* session = connect(held);
    if (!session) {
        // A browser of our own opens that window as it starts.
        if (options_.launchCommand) startOwnBrowser(options_.launchCommand(width, height, x, y));
        return;
    }
    auto created = session->call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    auto target = textOf(created, "targetId");
    if (!held) noteUsed(target);
    auto window = windowOf(*session, target);
    if (!window) return;
    session->call("Browser.setWindowBounds",
                  {{"windowId", *window}, {"bounds", {{"left", x}, {"top", y}, {"width", width}, {"height", height}}}});
}

void ChromiumBrowserControl::closeFrontWindow() {
    std::lock_guard lock(mutex_);
    std::unique_ptr<DevToolsSession> held;
    auto* session = connect(held);
    if (!session) return;
    // The tab in front goes, as with the close key: the phone-sized window
    // holds just that one, and a desktop window keeps its other tabs.
    auto target = frontWindow(*session).activeTargetId;
    if (!target.empty()) session->call("Target.closeTarget", {{"targetId", target}});
}

}  // namespace bexil
