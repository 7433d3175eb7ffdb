#include "daemon/mobile/FileWatcher.hpp"

#include <array>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 8> kExcludedDirectoryNames = {
    "DerivedData", ".build", "Pods", ".git", "node_modules", "Build", "Index.noindex", "SourcePackages"};

}  // namespace

bool FileWatcher::isExcludedDirectoryName(std::string_view name) {
    for (auto excluded : kExcludedDirectoryNames)
        if (name == excluded) return true;
    return false;
}

bool FileWatcher::isWanted(std::string_view path, std::uint32_t flags) {
    if (!(flags & kEventMask)) return false;
    constexpr std::string_view ext = ".swift";
    if (path.size() < ext.size() || path.substr(path.size() - ext.size()) != ext) return false;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto component = path.substr(0, slash);
        if (!component.empty() && isExcludedDirectoryName(component)) return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

std::shared_ptr<FileWatcher> FileWatcher::create(Clock& clock, FileEventSource& events, asio::any_io_executor pool,
                                                 Callback callback) {
    return std::shared_ptr<FileWatcher>(new FileWatcher(clock, events, std::move(pool), std::move(callback)));
}

FileWatcher::FileWatcher(Clock& clock, FileEventSource& events, asio::any_io_executor pool, Callback callback)
    : clock_(clock), events_(events), strand_(asio::make_strand(pool)), callback_(std::move(callback)) {}

// The stream ends with its watcher, so it never reports to one that is gone.
FileWatcher::~FileWatcher() = default;

asio::awaitable<void> FileWatcher::start(std::string folder) {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self, folder = std::move(folder)] {
        self->stopNow();
        auto generation = ++self->generation_;
        std::weak_ptr<FileWatcher> weak = self;
        self->stream_ = self->events_.watch(
            folder, kStreamLatency, self->strand_,
            [weak, generation](std::vector<FileEvent> batch) {
                auto watcher = weak.lock();
                if (!watcher) return;
                for (auto& event : batch) watcher->handleEvent(std::move(event.path), event.flags, generation);
            },
            [](std::string_view name) { return isExcludedDirectoryName(name); });
    });
    co_await std::move(op);
}

asio::awaitable<void> FileWatcher::stop() {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self] { self->stopNow(); });
    co_await std::move(op);
}

void FileWatcher::stopNow() {
    if (debounceTask_) debounceTask_->cancel();
    debounceTask_.reset();
    pendingFiles_.clear();
    stream_.reset();
    ++generation_;
}

void FileWatcher::handleEvent(std::string path, std::uint32_t flags, std::uint64_t generation) {
    if (!isWanted(path, flags)) return;
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    asio::post(strand_, [weak, path = std::move(path), generation]() mutable {
        if (auto self = weak.lock()) self->enqueue(std::move(path), generation);
    });
}

void FileWatcher::enqueue(std::string path, std::uint64_t generation) {
    // An event of a stream that has ended since it was read.
    if (generation != generation_) return;
    pendingFiles_.insert(std::move(path));
    if (debounceTask_) debounceTask_->cancel();
    auto id = ++debounceId_;
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    debounceTask_ = clock_.schedule(strand_, kDebounceInterval, [weak, id] {
        if (auto self = weak.lock()) self->deliverPending(id);
    });
}

void FileWatcher::deliverPending(std::uint64_t debounceId) {
    if (debounceId != debounceId_) return;
    debounceTask_.reset();
    std::vector<std::string> paths(pendingFiles_.begin(), pendingFiles_.end());
    pendingFiles_.clear();
    if (paths.empty()) return;
    auto callback = callback_;
    asio::co_spawn(
        strand_,
        [callback, paths = std::move(paths)]() -> asio::awaitable<void> {
            for (const auto& path : paths) {
                auto call = callback(path);
                co_await std::move(call);
            }
        },
        asio::detached);
}

}  // namespace bexil::mobile
