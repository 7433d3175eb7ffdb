#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/FileEventSource.hpp"

namespace bexil::mobile {

// Watches one project folder for saved Swift files and hands each path to
// its callback once the folder has been quiet for a short while. An actor:
// its state lives on its strand.
class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
public:
    using Callback = std::function<boost::asio::awaitable<void>(std::string path)>;

    static constexpr Clock::Duration kStreamLatency = std::chrono::milliseconds(200);
    static constexpr Clock::Duration kDebounceInterval = std::chrono::milliseconds(300);
    // The event bits that count: created, renamed, modified.
    static constexpr std::uint32_t kEventMask = 0x1900;

    static std::shared_ptr<FileWatcher> create(Clock& clock, FileEventSource& events, boost::asio::any_io_executor pool,
                                               Callback callback);
    ~FileWatcher();

    // Ends any earlier watching, then watches `folder` and everything below it.
    boost::asio::awaitable<void> start(std::string folder);
    // Ends watching and drops the paths not yet delivered.
    boost::asio::awaitable<void> stop();

    // The filter: true for an event worth delivering.
    static bool isWanted(std::string_view path, std::uint32_t flags);
    static bool isExcludedDirectoryName(std::string_view name);

private:
    FileWatcher(Clock& clock, FileEventSource& events, boost::asio::any_io_executor pool, Callback callback);

    void handleEvent(std::string path, std::uint32_t flags, std::uint64_t generation);
    void enqueue(std::string path, std::uint64_t generation);
    void stopNow();
    void deliverPending(std::uint64_t debounceId);

    Clock& clock_;
    FileEventSource& events_;
    boost::asio::any_io_executor strand_;
    Callback callback_;
    std::unique_ptr<FileEventStream> stream_;
    // Tells the events of the running stream from those of an ended one.
    std::uint64_t generation_ = 0;
    std::set<std::string> pendingFiles_;
    std::unique_ptr<ScheduledTimer> debounceTask_;
    std::uint64_t debounceId_ = 0;
};

}  // namespace bexil::mobile
