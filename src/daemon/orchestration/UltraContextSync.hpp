#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/orchestration/ContextStoreProxy.hpp"
#include "shared/util/KeyedTurns.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// Mirrors the conversations of the phone's agent sessions into the context
// store: one context per session, created on the first thing recorded;
// user messages at once, agent output in debounced chunks, and a completion
// note at the end of every turn. Best effort: failures are dropped without
// a word. An actor: its state lives on its own strand.
class UltraContextSync : public std::enable_shared_from_this<UltraContextSync> {
public:
    struct PendingEngine {
        std::string engineType;
        std::optional<std::string> workspacePath;
        std::optional<std::string> workspaceId;
    };

    static constexpr std::size_t maxBufferSize = 16000;
    static constexpr std::chrono::seconds kFlushDelay{3};

    static std::shared_ptr<UltraContextSync> create(boost::asio::any_io_executor executor, Clock& clock,
                                                    ContextStoreProxy& proxy);
    // Keeps the proxy alive for as long as a request may still use it.
    static std::shared_ptr<UltraContextSync> create(boost::asio::any_io_executor executor, Clock& clock,
                                                    std::shared_ptr<ContextStoreProxy> proxy);

    // The constant reply payload of "ultracontext:status".
    static WSPacket::Payload statusPayload();

    boost::asio::awaitable<void> registerPending(std::string sessionId, PendingEngine engine);
    // What a user message handed to the session goes through: the buffered
    // output first, then the message (cut at 8,000 characters).
    boost::asio::awaitable<void> recordUserMessage(std::string sessionId, std::string message);
    boost::asio::awaitable<void> recordOutput(std::string sessionId, std::string output);
    boost::asio::awaitable<void> recordCompletion(std::string sessionId, std::string completion);
    boost::asio::awaitable<void> flush(std::string sessionId);
    boost::asio::awaitable<std::optional<std::string>> ensureContext(std::string sessionId);

    // Drops pending flushes and buffers; every later call does nothing
    // until `resume`. Safe from any thread; both return at once.
    void stop();
    void resume();

private:
    UltraContextSync(boost::asio::any_io_executor executor, Clock& clock, ContextStoreProxy& proxy);

    // On the strand.
    boost::asio::awaitable<void> recordUserMessageHere(const std::string& sessionId, std::string message);
    boost::asio::awaitable<void> recordOutputHere(const std::string& sessionId, std::string output);
    boost::asio::awaitable<void> recordCompletionHere(const std::string& sessionId, std::string completion);
    boost::asio::awaitable<void> bufferOutput(const std::string& sessionId, std::string output);
    boost::asio::awaitable<void> flushHere(const std::string& sessionId);
    boost::asio::awaitable<std::optional<std::string>> ensureContextHere(const std::string& sessionId);
    // Waits while the session's create request is outstanding.
    boost::asio::awaitable<void> awaitCreation(const std::string& sessionId);
    // Appends in call order per session; a failure is dropped.
    boost::asio::awaitable<void> appendInOrder(const std::string& sessionId, std::string contextId, std::string role,
                                               std::string content);
    void scheduleFlush(const std::string& sessionId);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Clock& clock_;
    ContextStoreProxy& proxy_;
    std::shared_ptr<ContextStoreProxy> proxyOwner_;
    bool stopped_ = false;

    std::map<std::string, std::string> contextMap;
    std::map<std::string, std::string> outputBuffers;
    std::map<std::string, std::unique_ptr<ScheduledTimer>> flushTasks;
    std::map<std::string, PendingEngine> pendingEngines;
    // Sessions whose create request is outstanding; waiters hold a turn.
    KeyedTurns creating_;
    KeyedTurns appends_;
};

}  // namespace bexil::orchestration
