#include "platform/linux/ChromiumBrowserControl.hpp"

#include <algorithm>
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

}  // namespace

ChromiumBrowserControl::ChromiumBrowserControl(Options options) : options_(std::move(options)) {}

std::vector<std::string> ChromiumBrowserControl::launchArguments(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& profileFolder, int width,
                                                                 int height, int x, int y) {
    return {executable.string(),
            "--user-data-dir=" + profileFolder.string(),
            "--remote-debugging-port=0",
            "--no-first-run",
            "--no-default-browser-check",
            "--new-window",
            "--window-size=" + std::to_string(width) + "," + std::to_string(height),
            "--window-position=" + std::to_string(x) + "," + std::to_string(y),
            "about:blank"};
}

std::unique_ptr<DevToolsSession> ChromiumBrowserControl::connect() {
    for (const auto& file : options_.activePortFiles) {
        auto endpoint = DevToolsEndpoint::fromActivePortFile(file);
        if (!endpoint) continue;
        try {
            return std::make_unique<DevToolsSession>(*endpoint, options_.timeout);
        } catch (const BrowserControlError&) {
            // A file left behind by a browser that has quit.
        }
    }
    return nullptr;
}

std::unique_ptr<DevToolsSession> ChromiumBrowserControl::connectOrThrow() {
    auto session = connect();
    if (!session) throw BrowserControlError("No browser to control");
    return session;
}

ChromiumBrowserControl::FrontWindow ChromiumBrowserControl::frontWindow(DevToolsSession& session) {
    // The HTTP list puts the tab used last first.
    auto list = session.httpGet("/json/list");
    std::vector<PageTab> pages;
    if (list.is_array()) {
        for (const auto& entry : list.get_array()) {
            if (!entry.is_object()) continue;
            const auto& object = entry.get_object();
            auto url = textOf(object, "url");
            if (textOf(object, "type") != "page" || url.rfind("devtools://", 0) == 0) continue;
            auto id = textOf(object, "id");
            if (!id.empty()) pages.push_back({id, {textOf(object, "title"), url}});
        }
    }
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
    auto session = connectOrThrow();
    std::vector<Tab> tabs;
    for (auto& page : frontWindow(*session).tabs) tabs.push_back(std::move(page.tab));
    return tabs;
}

void ChromiumBrowserControl::activateTab(std::int64_t index) {
    std::lock_guard lock(mutex_);
    auto session = connectOrThrow();
    session->call("Target.activateTarget", {{"targetId", targetAt(*session, index)}});
}

void ChromiumBrowserControl::closeTab(std::int64_t index) {
    std::lock_guard lock(mutex_);
    auto session = connectOrThrow();
    session->call("Target.closeTarget", {{"targetId", targetAt(*session, index)}});
}

void ChromiumBrowserControl::navigate(Navigation navigation) {
    std::lock_guard lock(mutex_);
    auto session = connectOrThrow();
    auto target = frontWindow(*session).activeTargetId;
    if (target.empty()) return;
    if (navigation == Navigation::reload) {
        session->callOnPage(target, "Page.reload");
        return;
    }
    auto history = session->callOnPage(target, "Page.getNavigationHistory");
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
    session->callOnPage(target, "Page.navigateToHistoryEntry", {{"entryId", entryId->get_int64()}});
}

void ChromiumBrowserControl::openWindow(int width, int height, int x, int y) {
    std::lock_guard lock(mutex_);
    auto session = connect();
    if (!session) {
        // A browser of our own opens that window as it starts.
        if (options_.launch) options_.launch(width, height, x, y);
        return;
    }
    auto created = session->call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    auto target = textOf(created, "targetId");
    auto window = windowOf(*session, target);
    if (!window) return;
    session->call("Browser.setWindowBounds",
                  {{"windowId", *window}, {"bounds", {{"left", x}, {"top", y}, {"width", width}, {"height", height}}}});
}

void ChromiumBrowserControl::closeFrontWindow() {
    std::lock_guard lock(mutex_);
    auto session = connect();
    if (!session) return;
    // The tab in front goes, as with the close key: the phone-sized window
    // holds just that one, and a desktop window keeps its other tabs.
    auto target = frontWindow(*session).activeTargetId;
    if (!target.empty()) session->call("Target.closeTarget", {{"targetId", target}});
}

}  // namespace bexil
