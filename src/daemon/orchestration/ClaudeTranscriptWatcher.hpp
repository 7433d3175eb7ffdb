#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/orchestration/ContextStoreProxy.hpp"
#include "daemon/orchestration/SessionFileWatcher.hpp"
#include "platform/Clock.hpp"
#include "platform/FileTreeSnapshot.hpp"

namespace bexil::orchestration {

// Mirrors Claude Code conversations that run outside the daemon (in a
// terminal, say) into the context store: every 5 s it reads the lines
// appended to the transcripts under "~/.claude/projects" and sends the
// user and assistant messages to one context per transcript session.
// Transcripts present at a start are taken as read; a stop ends the polling
// until the next start. An actor on its own strand; polls never overlap (a
// tick that finds one running is skipped).
class ClaudeTranscriptWatcher final : public SessionFileWatcher,
                                      public std::enable_shared_from_this<ClaudeTranscriptWatcher> {
public:
    static constexpr std::chrono::seconds kPollInterval{5};
    static constexpr std::chrono::seconds kRecentWindow{86400};
    static constexpr std::size_t kMinimumCharacters = 6;
    static constexpr std::size_t kReadChunkBytes = 1 << 20;

    // `home`: the home folder as the platform reports it.
    static std::shared_ptr<ClaudeTranscriptWatcher> create(boost::asio::any_io_executor executor, Clock& clock,
                                                           ContextStoreProxy& proxy, std::string home);
    // Keeps the proxy alive for as long as a poll may still use it.
    static std::shared_ptr<ClaudeTranscriptWatcher> create(boost::asio::any_io_executor executor, Clock& clock,
                                                           std::shared_ptr<ContextStoreProxy> proxy, std::string home);

    boost::asio::awaitable<void> start() override;
    void addManagedSession(std::string cliSessionId) override;
    void stop() override;

    const std::string& claudeDir() const noexcept { return claudeDir_; }

    // One poll now, waited for; what the timer runs every 5 s.
    boost::asio::awaitable<void> poll();

private:
    ClaudeTranscriptWatcher(boost::asio::any_io_executor executor, Clock& clock, ContextStoreProxy& proxy,
                            std::string home);

    // On the strand.
    void recordExistingFiles();
    boost::asio::awaitable<void> pollHere();
    boost::asio::awaitable<void> readNewLines(const std::string& path);
    boost::asio::awaitable<void> processLine(std::string_view line);
    void startPollTimer();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Clock& clock_;
    ContextStoreProxy& proxy_;
    std::shared_ptr<ContextStoreProxy> proxyOwner_;
    const std::string claudeDir_;

    std::map<std::string, std::int64_t> watchedFiles;
    std::map<std::string, std::string> sessionContextMap;
    std::unique_ptr<ScheduledTimer> timer;
    // The transcript folder as last walked; kept from a start to the stop.
    std::unique_ptr<FileTreeSnapshot> tree_;
    bool isRunning = false;
    bool polling_ = false;
    std::set<std::string> managedSessions;
};

}  // namespace bexil::orchestration
