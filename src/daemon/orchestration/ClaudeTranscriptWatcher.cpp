#include "daemon/orchestration/ClaudeTranscriptWatcher.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/agents/AgentText.hpp"
#include "daemon/orchestration/ContextStoreText.hpp"
#include "daemon/orchestration/HomeFolder.hpp"
#include "daemon/orchestration/TranscriptLine.hpp"
#include "platform/FileTreeSnapshot.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Transcript {
    std::string path;
    Timestamp modified;
    std::int64_t size = 0;
};

constexpr std::string_view kSuffix = ".jsonl";

bool isTranscriptName(std::string_view name) {
    return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Every file below a "subagents" folder that is not the root's own child is
// a subagent's transcript.
bool holdsSubagentTranscripts(std::string_view relativeFolder) {
    auto at = relativeFolder.find("/subagents");
    while (at != std::string_view::npos) {
        auto end = at + std::string_view("/subagents").size();
        if (end == relativeFolder.size() || relativeFolder[end] == '/') return true;
        at = relativeFolder.find("/subagents", end);
    }
    return false;
}

FileTreeFilter transcriptFilter() {
    return {isTranscriptName, [](std::string_view folder) { return !holdsSubagentTranscripts(folder); }};
}

// The ".jsonl" files below `root` modified after `after`, subagent
// transcripts left out; entries whose attributes cannot be read are
// skipped.
std::vector<Transcript> transcriptsBelow(FileTreeSnapshot& tree, const std::string& root,
                                         std::optional<Timestamp> after = std::nullopt) {
    std::vector<Transcript> found;
    tree.scan([&](const FileTreeEntry& entry) {
        if (after && entry.modified <= *after) return;
        auto path = entry.path;
        if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0) return;
        if (path.substr(root.size() + 1).find("/subagents/") != std::string_view::npos) return;
        found.push_back({std::string(path), entry.modified, entry.size});
    });
    return found;
}

}  // namespace

std::shared_ptr<ClaudeTranscriptWatcher> ClaudeTranscriptWatcher::create(asio::any_io_executor executor, Clock& clock,
                                                                         ContextStoreProxy& proxy, std::string home) {
    return std::shared_ptr<ClaudeTranscriptWatcher>(
        new ClaudeTranscriptWatcher(std::move(executor), clock, proxy, std::move(home)));
}

std::shared_ptr<ClaudeTranscriptWatcher> ClaudeTranscriptWatcher::create(asio::any_io_executor executor, Clock& clock,
                                                                         std::shared_ptr<ContextStoreProxy> proxy,
                                                                         std::string home) {
    auto watcher = create(std::move(executor), clock, *proxy, std::move(home));
    watcher->proxyOwner_ = std::move(proxy);
    return watcher;
}

ClaudeTranscriptWatcher::ClaudeTranscriptWatcher(asio::any_io_executor executor, Clock& clock, ContextStoreProxy& proxy,
                                                 std::string home)
    : strand_(asio::make_strand(executor)),
      clock_(clock),
      proxy_(proxy),
      claudeDir_(homeFolder::withoutContainer(std::move(home)) + "/.claude/projects") {}

asio::awaitable<void> ClaudeTranscriptWatcher::start() {
    auto op = runOn(strand_, [self = shared_from_this()] {
        if (self->isRunning) return;
        self->isRunning = true;
        self->tree_ = makeFileTreeSnapshot(self->claudeDir_, transcriptFilter());
        self->recordExistingFiles();
        self->startPollTimer();
    });
    co_await std::move(op);
}

void ClaudeTranscriptWatcher::addManagedSession(std::string cliSessionId) {
    asio::post(strand_, [self = shared_from_this(), id = std::move(cliSessionId)]() mutable {
        self->managedSessions.insert(std::move(id));
    });
}

void ClaudeTranscriptWatcher::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->isRunning = false;
        if (self->timer) self->timer->cancel();
        self->timer.reset();
        self->tree_.reset();
    });
}

void ClaudeTranscriptWatcher::startPollTimer() {
    std::weak_ptr<ClaudeTranscriptWatcher> weak = weak_from_this();
    timer = scheduleRepeating(clock_, strand_, kPollInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->polling_) return;
        asio::co_spawn(self->strand_, self->pollHere(), asio::detached);
    });
}

void ClaudeTranscriptWatcher::recordExistingFiles() {
    std::error_code ec;
    if (!fs::exists(claudeDir_, ec)) return;
    for (auto& transcript : transcriptsBelow(*tree_, claudeDir_)) watchedFiles[transcript.path] = transcript.size;
}

asio::awaitable<void> ClaudeTranscriptWatcher::poll() {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self]() -> asio::awaitable<void> { co_await self->pollHere(); });
    co_await std::move(op);
}

asio::awaitable<void> ClaudeTranscriptWatcher::pollHere() {
    if (!isRunning || polling_) co_return;
    std::error_code ec;
    if (!fs::exists(claudeDir_, ec)) co_return;
    polling_ = true;
    try {
        auto cutoff = clock_.wallNow() - kRecentWindow;
        for (auto& transcript : transcriptsBelow(*tree_, claudeDir_, cutoff)) {
            if (!isRunning) break;
            // A transcript no longer than what was read of it has nothing new.
            auto known = watchedFiles.find(transcript.path);
            if (known != watchedFiles.end() && transcript.size <= known->second) continue;
            auto read = readNewLines(transcript.path);
            co_await std::move(read);
        }
    } catch (...) {
        // Whatever goes wrong in one poll, the next one runs; the mirror
        // logs no failure.
    }
    polling_ = false;
}

asio::awaitable<void> ClaudeTranscriptWatcher::readNewLines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) co_return;
    auto known = watchedFiles.find(path);
    std::int64_t position = known == watchedFiles.end() ? 0 : known->second;
    file.seekg(0, std::ios::end);
    const std::int64_t end = file.tellg();
    // A file that shrank below its offset yields nothing until it grows past it.
    if (end <= position) co_return;
    file.seekg(position);

    // A transcript may have grown by gigabytes since the last look: it is
    // read a chunk at a time, and only a line longer than a chunk is held
    // whole.
    std::string chunk(kReadChunkBytes, '\0');
    std::string pending;
    while (position < end && isRunning) {
        auto wanted = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), end - position);
        file.read(chunk.data(), static_cast<std::streamsize>(wanted));
        const auto got = file.gcount();
        if (got <= 0) break;
        position += got;
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
        // A last line without its line feed may still be being written: it
        // stays unread until the feed arrives.
        auto lastFeed = bytes.rfind('\n');
        if (lastFeed == std::string_view::npos) {
            pending.append(bytes);
            continue;
        }
        std::string text = std::move(pending);
        text.append(bytes.substr(0, lastFeed + 1));
        pending.assign(bytes.substr(lastFeed + 1));
        // Stored before any wait, so no line is read twice.
        watchedFiles[path] = position - static_cast<std::int64_t>(pending.size());
        if (!agents::text::isValidUtf8(text)) continue;

        std::size_t start = 0;
        while (start < text.size()) {
            auto feed = text.find('\n', start);
            std::string line = text.substr(start, feed - start);
            start = feed + 1;
            if (!line.empty()) co_await processLine(line);
        }
    }
}

asio::awaitable<void> ClaudeTranscriptWatcher::processLine(std::string_view text) {
    auto line = TranscriptLine::decode(text);
    if (!line || !line->sessionId || !line->message) co_return;
    auto role = line->message->role ? line->message->role : line->type;
    if (!role || !line->message->content) co_return;
    auto rendered = TranscriptLine::renderContent(*line->message->content);
    if (rendered.empty()) co_return;
    const std::string& sessionId = *line->sessionId;
    if (managedSessions.count(sessionId)) co_return;
    if (*role != "user" && *role != "assistant") co_return;
    auto trimmed = agents::text::trimWhitespaceAndNewlines(rendered);
    if (contextStoreText::isShorterThan(trimmed, kMinimumCharacters)) co_return;

    auto context = sessionContextMap.find(sessionId);
    if (context == sessionContextMap.end()) {
        if (*role != "user") co_return;
        try {
            auto create = proxy_.createContext(line->cwd, std::string("claude"), std::nullopt);
            auto id = co_await std::move(create);
            context = sessionContextMap.emplace(sessionId, std::move(id)).first;
        } catch (const std::exception&) {
            co_return;
        }
    }
    auto content =
        contextStoreText::cut(contextStoreText::redactSecrets(std::string(trimmed)), contextStoreText::kMessageLimit);
    try {
        auto append = proxy_.appendMessage(context->second, *role, std::move(content));
        co_await std::move(append);
    } catch (const std::exception&) {
        // The mirror is best effort: a failed append is not logged.
    }
}

}  // namespace bexil::orchestration
