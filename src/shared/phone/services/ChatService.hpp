#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "shared/phone/services/UltraContextClient.hpp"
#include "shared/protocol/ChatMessage.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::phone {

// The phone's chat transcript: the current tab's messages, the saved lists
// of the other tabs, and the paging state of the context session shown.
// Belongs to the main executor; it never writes to the store nor sends
// packets. Loads never throw: a failure changes nothing.
class ChatService {
public:
    static constexpr std::int64_t kPageSize = 50;
    static constexpr std::string_view kDefaultTab = "default";

    ChatService(boost::asio::any_io_executor mainExecutor, Clock& clock);

    const std::vector<ChatMessage>& messages() const noexcept { return messages_; }
    bool isLoading() const noexcept { return isLoading_; }
    bool isLoadingOlder() const noexcept { return isLoadingOlder_; }
    bool hasOlderMessages() const noexcept { return hasOlderMessages_; }
    std::int64_t updateCounter() const noexcept { return updateCounter_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    const std::optional<std::string>& currentTabId() const noexcept { return currentTabId_; }
    const std::map<std::string, std::vector<ChatMessage>>& tabMessages() const noexcept { return tabMessages_; }
    const std::optional<std::string>& currentSessionId() const noexcept { return currentSessionId_; }
    std::int64_t currentSessionTotal() const noexcept { return currentSessionTotal_; }
    std::int64_t loadedOffset() const noexcept { return loadedOffset_; }

    // The newest page of the project's most recent session; nothing when
    // there is none or it cannot be read.
    boost::asio::awaitable<std::optional<UltraContextSession>> loadSession(std::string projectPath,
                                                                           UltraContextClient& client);
    // The page before the loaded ones, in front of the transcript.
    boost::asio::awaitable<void> loadOlderMessages(UltraContextClient& client);
    void switchTab(const std::string& tabId);
    void addMessage(ChatMessage message);
    // Streamed output grows the tab's last assistant message in place.
    void appendAssistantOutput(const Uuid& workspaceId, const std::string& tabId, const std::string& text);
    void clearTab(const std::string& tabId);

    // Store messages as the tab's records: new ids, "user" or else assistant.
    static std::vector<ChatMessage> convert(const std::vector<UltraContextMessage>& page, const std::string& tabId,
                                            Timestamp now);

private:
    boost::asio::awaitable<std::optional<UltraContextSession>> loadSessionOnMain(std::string projectPath,
                                                                                 UltraContextClient& client);
    boost::asio::awaitable<void> loadOlderOnMain(UltraContextClient& client);
    std::string conversionTab() const;

    boost::asio::any_io_executor executor_;
    Clock& clock_;
    ChangePublisher objectWillChange_;
    std::vector<ChatMessage> messages_;
    bool isLoading_ = false;
    bool isLoadingOlder_ = false;
    bool hasOlderMessages_ = false;
    std::int64_t updateCounter_ = 0;
    std::optional<std::string> currentTabId_;
    std::map<std::string, std::vector<ChatMessage>> tabMessages_;
    std::optional<std::string> currentSessionId_;
    std::int64_t currentSessionTotal_ = 0;
    std::int64_t loadedOffset_ = 0;
    // Raised by every tab switch: a page asked for before one belongs to
    // the tab that was current then, and is not shown in the new one.
    std::uint64_t tabGeneration_ = 0;
};

}  // namespace bexil::phone
