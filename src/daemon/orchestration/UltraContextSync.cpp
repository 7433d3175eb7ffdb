#include "daemon/orchestration/UltraContextSync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/agents/AgentText.hpp"
#include "daemon/orchestration/ContextStoreText.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;
using contextStoreText::cut;
using contextStoreText::redactSecrets;

namespace {

bool isBlank(const std::string& text) { return agents::text::trimWhitespaceAndNewlines(text).empty(); }

}  // namespace

std::shared_ptr<UltraContextSync> UltraContextSync::create(asio::any_io_executor executor, Clock& clock,
                                                           ContextStoreProxy& proxy) {
    return std::shared_ptr<UltraContextSync>(new UltraContextSync(std::move(executor), clock, proxy));
}

std::shared_ptr<UltraContextSync> UltraContextSync::create(asio::any_io_executor executor, Clock& clock,
                                                           std::shared_ptr<ContextStoreProxy> proxy) {
    auto sync = create(std::move(executor), clock, *proxy);
    sync->proxyOwner_ = std::move(proxy);
    return sync;
}

UltraContextSync::UltraContextSync(asio::any_io_executor executor, Clock& clock, ContextStoreProxy& proxy)
    : strand_(asio::make_strand(executor)), clock_(clock), proxy_(proxy) {}

WSPacket::Payload UltraContextSync::statusPayload() { return {{"installed", "true"}, {"status", "active"}}; }

void UltraContextSync::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        for (auto& [id, task] : self->flushTasks) task->cancel();
        self->flushTasks.clear();
        self->outputBuffers.clear();
    });
}

void UltraContextSync::resume() {
    asio::post(strand_, [self = shared_from_this()] { self->stopped_ = false; });
}

asio::awaitable<void> UltraContextSync::registerPending(std::string sessionId, PendingEngine engine) {
    auto op = runOn(strand_, [self = shared_from_this(), sessionId = std::move(sessionId), engine = std::move(engine)] {
        if (!self->stopped_) self->pendingEngines[sessionId] = engine;
    });
    co_await std::move(op);
}

asio::awaitable<void> UltraContextSync::recordUserMessage(std::string sessionId, std::string message) {
    auto self = shared_from_this();
    auto op = runOn(
        strand_,
        [self, sessionId = std::move(sessionId), message = std::move(message)]() mutable -> asio::awaitable<void> {
            auto work = self->recordUserMessageHere(sessionId, std::move(message));
            co_await std::move(work);
        });
    co_await std::move(op);
}

asio::awaitable<void> UltraContextSync::recordOutput(std::string sessionId, std::string output) {
    auto self = shared_from_this();
    auto op =
        runOn(strand_,
              [self, sessionId = std::move(sessionId), output = std::move(output)]() mutable -> asio::awaitable<void> {
                  auto work = self->recordOutputHere(sessionId, std::move(output));
                  co_await std::move(work);
              });
    co_await std::move(op);
}

asio::awaitable<void> UltraContextSync::recordCompletion(std::string sessionId, std::string completion) {
    auto self = shared_from_this();
    auto op = runOn(strand_,
                    [self, sessionId = std::move(sessionId),
                     completion = std::move(completion)]() mutable -> asio::awaitable<void> {
                        auto work = self->recordCompletionHere(sessionId, std::move(completion));
                        co_await std::move(work);
                    });
    co_await std::move(op);
}

asio::awaitable<void> UltraContextSync::flush(std::string sessionId) {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self, sessionId = std::move(sessionId)]() -> asio::awaitable<void> {
        co_await self->flushHere(sessionId);
    });
    co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> UltraContextSync::ensureContext(std::string sessionId) {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self, sessionId = std::move(sessionId)]() -> asio::awaitable<std::optional<std::string>> {
        co_return co_await self->ensureContextHere(sessionId);
    });
    co_return co_await std::move(op);
}

asio::awaitable<void> UltraContextSync::recordUserMessageHere(const std::string& sessionId, std::string message) {
    if (stopped_) co_return;
    co_await flushHere(sessionId);
    auto context = co_await ensureContextHere(sessionId);
    if (!context || stopped_) co_return;
    auto append = appendInOrder(sessionId, *context, "user",
                                cut(redactSecrets(std::move(message)), contextStoreText::kMessageLimit));
    co_await std::move(append);
}

asio::awaitable<void> UltraContextSync::recordOutputHere(const std::string& sessionId, std::string output) {
    if (stopped_ || isBlank(output)) co_return;
    auto context = co_await ensureContextHere(sessionId);
    if (!context || stopped_) co_return;
    auto buffer = bufferOutput(sessionId, std::move(output));
    co_await std::move(buffer);
}

asio::awaitable<void> UltraContextSync::bufferOutput(const std::string& sessionId, std::string output) {
    auto& buffer = outputBuffers[sessionId];
    buffer += output;
    if (auto task = flushTasks.find(sessionId); task != flushTasks.end()) task->second->cancel();
    // Characters, not bytes: a byte count under the limit settles it cheaply.
    if (buffer.size() >= maxBufferSize &&
        agents::text::prefixCharacters(buffer, maxBufferSize - 1).size() < buffer.size()) {
        co_await flushHere(sessionId);
        co_return;
    }
    scheduleFlush(sessionId);
}

void UltraContextSync::scheduleFlush(const std::string& sessionId) {
    std::weak_ptr<UltraContextSync> weak = weak_from_this();
    flushTasks[sessionId] = clock_.schedule(strand_, kFlushDelay, [weak, sessionId] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // The callable owns the session id for as long as the flush runs.
        asio::co_spawn(
            self->strand_, [self, sessionId]() -> asio::awaitable<void> { co_await self->flushHere(sessionId); },
            asio::detached);
    });
}

asio::awaitable<void> UltraContextSync::flushHere(const std::string& sessionId) {
    if (auto task = flushTasks.find(sessionId); task != flushTasks.end()) {
        task->second->cancel();
        flushTasks.erase(task);
    }
    auto buffered = outputBuffers.find(sessionId);
    if (buffered == outputBuffers.end()) co_return;
    std::string text = std::move(buffered->second);
    outputBuffers.erase(buffered);
    if (isBlank(text)) co_return;
    auto context = contextMap.find(sessionId);
    if (context == contextMap.end()) co_return;
    std::string contextId = context->second;
    auto append = appendInOrder(sessionId, std::move(contextId), "assistant",
                                cut(redactSecrets(std::move(text)), contextStoreText::kMessageLimit));
    co_await std::move(append);
}

asio::awaitable<std::optional<std::string>> UltraContextSync::ensureContextHere(const std::string& sessionId) {
    co_await awaitCreation(sessionId);
    if (auto context = contextMap.find(sessionId); context != contextMap.end()) co_return context->second;
    auto pending = pendingEngines.find(sessionId);
    if (pending == pendingEngines.end()) co_return std::nullopt;
    PendingEngine engine = std::move(pending->second);
    pendingEngines.erase(pending);

    // Holding the creation turn keeps every other call of the session
    // waiting for this one create.
    auto turn = creating_.acquire(sessionId);
    co_await std::move(turn);
    std::optional<std::string> id;
    try {
        auto create = proxy_.createContext(engine.workspacePath, engine.engineType, engine.workspaceId);
        id = co_await std::move(create);
    } catch (const std::exception&) {
        // No context: the session goes unmirrored; the sync logs no failure.
    }
    if (id) contextMap[sessionId] = *id;
    creating_.release(sessionId);
    co_return id;
}

asio::awaitable<void> UltraContextSync::awaitCreation(const std::string& sessionId) {
    if (!creating_.isBusy(sessionId)) co_return;
    auto turn = creating_.acquire(sessionId);
    co_await std::move(turn);
    creating_.release(sessionId);
}

asio::awaitable<void> UltraContextSync::recordCompletionHere(const std::string& sessionId, std::string completion) {
    if (stopped_) co_return;
    co_await awaitCreation(sessionId);
    co_await flushHere(sessionId);
    auto context = contextMap.find(sessionId);
    if (context == contextMap.end()) co_return;
    // The context stays: the session's later turns go on in it.
    std::string contextId = context->second;
    auto append =
        appendInOrder(sessionId, std::move(contextId), "assistant",
                      "[completed] " + cut(redactSecrets(std::move(completion)), contextStoreText::kCompletionLimit));
    co_await std::move(append);
}

asio::awaitable<void> UltraContextSync::appendInOrder(const std::string& sessionId, std::string contextId,
                                                      std::string role, std::string content) {
    auto turn = appends_.acquire(sessionId);
    co_await std::move(turn);
    try {
        auto append = proxy_.appendMessage(std::move(contextId), std::move(role), std::move(content));
        co_await std::move(append);
    } catch (const std::exception&) {
        // The mirror is best effort: a failed append is not logged.
    }
    appends_.release(sessionId);
}

}  // namespace bexil::orchestration
