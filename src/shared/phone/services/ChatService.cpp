/*
 * Keeps the shown transcript in messages_ and the lists of other tabs in tabMessages_, and pages
 * stored sessions into the former. The public loads hop to the main executor through runOn and do
 * their work there, so the state needs no lock. Since a tab switch can happen while a load awaits
 * the client, each load remembers tabGeneration_ beforehand and drops its page if the number has
 * moved. Visible changes are announced through objectWillChange_.
 */
#include "shared/phone/services/ChatService.hpp"

#include <algorithm>

#include "shared/util/RunOn.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

namespace {

// Falls back from update time to creation time to "", which sorts last in the descending order.
// The comparison is on text, so it follows time only if the stamps share a format that sorts that
// way.
std::string sortKey(const UltraContextSession& session) {
    return session.updatedAt.value_or(session.createdAt.value_or(""));
}

std::string withoutLeadingSpace(const std::string& text) {
    // The unsigned char parameter matters: isspace is undefined for negative values, which bytes
    // of non-ASCII text can be. Text of nothing but spaces becomes empty.
    auto first = std::find_if(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
    return std::string(first, text.end());
}

}  // namespace

ChatService::ChatService(asio::any_io_executor mainExecutor, Clock& clock)
    : executor_(std::move(mainExecutor)), clock_(clock) {}

std::vector<ChatMessage> ChatService::convert(const std::vector<UltraContextMessage>& page, const std::string& tabId,
                                              Timestamp now) {
    std::vector<ChatMessage> converted;
    converted.reserve(page.size());
    // Two ids per message, drawn in one go: message 3 takes ids 6 and 7, the first as its own id
    // and the second as its workspace id. All messages of the page share the timestamp now.
    auto ids = randomUuids(2 * page.size());
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto& message = page[i];
        converted.push_back(
            ChatMessage{ids[2 * i], ids[2 * i + 1], tabId,
                        message.role == "user" ? ChatMessage::MessageRole::user : ChatMessage::MessageRole::assistant,
                        message.content, now});
    }
    return converted;
}

std::string ChatService::conversionTab() const { return currentTabId_.value_or(std::string(kDefaultTab)); }

asio::awaitable<std::optional<UltraContextSession>> ChatService::loadSession(std::string projectPath,
                                                                             UltraContextClient& client) {
    // The client is held by reference across the awaits, so it must outlive the load.
    auto op = runOn(executor_, loadSessionOnMain(std::move(projectPath), client));
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<UltraContextSession>> ChatService::loadSessionOnMain(std::string projectPath,
                                                                                   UltraContextClient& client) {
    publish(objectWillChange_, isLoading_, true);
    auto generation = tabGeneration_;
    std::optional<UltraContextSession> page;
    std::string chosenId;
    try {
        auto sessions = co_await client.listSessions();
        std::erase_if(sessions, [&](const UltraContextSession& s) { return s.projectPath != projectPath; });
        std::stable_sort(sessions.begin(), sessions.end(),
                         [](const auto& a, const auto& b) { return sortKey(a) > sortKey(b); });
        if (!sessions.empty()) {
            chosenId = sessions.front().id;
            std::optional<std::int64_t> limit = kPageSize, offset;
            page = co_await client.getSession(chosenId, limit, offset);
        }
    } catch (const std::exception&) {
        page.reset();
    }
    // Also taken when the project has no session. Besides the loading flag nothing has been
    // changed yet, so the old transcript and paging state stay as they were.
    if (!page || generation != tabGeneration_) {
        publish(objectWillChange_, isLoading_, false);
        co_return std::nullopt;
    }
    currentSessionId_ = chosenId;
    auto count = static_cast<std::int64_t>(page->messages.size());
    // With a total of 120 and 50 messages received, rest is 70: messages 0 to 69 are still
    // unloaded. A missing total counts as the page size, giving rest 0; a total below the count is
    // clamped to 0.
    auto total = page->total.value_or(count);
    currentSessionTotal_ = total;
    auto rest = total - count;
    loadedOffset_ = std::max<std::int64_t>(rest, 0);
    publish(objectWillChange_, hasOlderMessages_, rest > 0);
    publish(objectWillChange_, messages_, convert(page->messages, conversionTab(), clock_.wallNow()));
    publish(objectWillChange_, isLoading_, false);
    co_return page;
}

asio::awaitable<void> ChatService::loadOlderMessages(UltraContextClient& client) {
    auto op = runOn(executor_, loadOlderOnMain(client));
    co_await std::move(op);
}

asio::awaitable<void> ChatService::loadOlderOnMain(UltraContextClient& client) {
    // The isLoadingOlder_ test stops a second call from fetching the same page and putting it in
    // front twice.
    if (!currentSessionId_ || loadedOffset_ <= 0 || isLoadingOlder_) co_return;
    publish(objectWillChange_, isLoadingOlder_, true);
    auto generation = tabGeneration_;
    // From offset 70 the first call asks for 50 at offset 20, the next for 20 at offset 0. The
    // smaller limit keeps the last page from overlapping messages already shown.
    std::optional<std::int64_t> limit = std::min(loadedOffset_, kPageSize);
    std::optional<std::int64_t> newOffset = loadedOffset_ - *limit;
    std::optional<UltraContextSession> page;
    try {
        page = co_await client.getSession(*currentSessionId_, limit, newOffset);
    } catch (const std::exception&) {
        page.reset();
    }
    // On failure loadedOffset_ keeps its value, so a later call asks for the same page again.
    if (page && generation == tabGeneration_) {
        auto older = convert(page->messages, conversionTab(), clock_.wallNow());
        loadedOffset_ = *newOffset;
        publish(objectWillChange_, hasOlderMessages_, *newOffset > 0);
        auto merged = std::move(older);
        // Reads messages_ after the await, so messages added meanwhile are kept behind the older
        // ones.
        merged.insert(merged.end(), messages_.begin(), messages_.end());
        publish(objectWillChange_, messages_, std::move(merged));
    }
    publish(objectWillChange_, isLoadingOlder_, false);
}

void ChatService::switchTab(const std::string& tabId) {
    // Saved before currentTabId_ changes, or the list would land under the new tab. Switching to
    // the current tab therefore finds its own list again, though its paging state is still reset.
    if (currentTabId_) tabMessages_[*currentTabId_] = messages_;
    currentTabId_ = tabId;
    auto saved = tabMessages_.find(tabId);
    publish(objectWillChange_, messages_, saved != tabMessages_.end() ? saved->second : std::vector<ChatMessage>{});
    currentSessionId_.reset();
    currentSessionTotal_ = 0;
    loadedOffset_ = 0;
    publish(objectWillChange_, hasOlderMessages_, false);
    ++tabGeneration_;
}

// For the current tab messages_ is the live list, and its entry in tabMessages_ is a copy from an
// earlier switch; other tabs are written in the map directly.
void ChatService::addMessage(ChatMessage message) {
    if (currentTabId_ && *currentTabId_ == message.tabId) {
        objectWillChange_.notify();
        messages_.push_back(std::move(message));
        return;
    }
    auto tab = message.tabId;
    tabMessages_[tab].push_back(std::move(message));
}

// Leading space is stripped only when a message starts; later pieces are appended untouched. "\n
// Hi" followed by " there" gives "Hi there".
void ChatService::appendAssistantOutput(const Uuid& workspaceId, const std::string& tabId, const std::string& text) {
    bool current = currentTabId_ && *currentTabId_ == tabId;
    auto& target = current ? messages_ : tabMessages_[tabId];
    if (current) objectWillChange_.notify();
    if (!target.empty() && target.back().role == ChatMessage::MessageRole::assistant && target.back().tabId == tabId) {
        target.back().content += text;
    } else {
        target.push_back(ChatMessage{randomUuid(), workspaceId, tabId, ChatMessage::MessageRole::assistant,
                                     withoutLeadingSpace(text), clock_.wallNow()});
    }
    // Growing a message in place leaves the message count unchanged, so the counter gives
    // observers a value that does change.
    if (current) publish(objectWillChange_, updateCounter_, updateCounter_ + 1);
}

// Drops the saved list only; if the tab is current, messages_ stays and is saved again at the next
// switch.
void ChatService::clearTab(const std::string& tabId) { tabMessages_.erase(tabId); }

}  // namespace bexil::phone
