#include "platform/linux/InotifyFileEventSource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "platform/linux/DirectoryEntry.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::uint32_t flagsOf(std::uint32_t mask) {
    std::uint32_t flags = (mask & IN_ISDIR) ? FileEventFlag::itemIsDir : FileEventFlag::itemIsFile;
    if (mask & IN_CREATE) flags |= FileEventFlag::itemCreated;
    if (mask & IN_DELETE) flags |= FileEventFlag::itemRemoved;
    if (mask & IN_ATTRIB) flags |= FileEventFlag::itemInodeMetaMod;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= FileEventFlag::itemRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= FileEventFlag::itemModified;
    return flags;
}

// One watch: the inotify descriptor, its folders and the batch being
// gathered. Touched on its strand only, apart from `closed`.
class Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(Clock& clock, asio::any_io_executor strand, int fd, Clock::Duration latency,
          FileEventSource::BatchHandler onBatch, FileEventSource::SkipFolder skip)
        : clock_(clock),
          strand_(std::move(strand)),
          stream_(strand_, fd),
          latency_(latency),
          onBatch_(std::move(onBatch)),
          skip_(std::move(skip)) {}

    int fd() { return stream_.native_handle(); }

    // Watches `root` and every folder below it; with `report`, what is found
    // is reported as created (it appeared before its folder was watched).
    bool addTree(const std::string& root, bool report) {
        std::vector<std::string> folders{root};
        bool first = true;
        while (!folders.empty()) {
            auto folder = std::move(folders.back());
            folders.pop_back();
            int wd = ::inotify_add_watch(fd(), folder.c_str(), kWatchMask);
            if (wd < 0) {
                if (first) return false;
                continue;
            }
            first = false;
            folders_[wd] = folder;
            int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0) continue;
            forEachEntry(dirFd, [&](DIR* dir, const dirent& entry) {
                std::string_view name = entry.d_name;
                bool isDir = isFolderEntry(dir, entry);
                auto path = folder + "/" + std::string(name);
                if (report)
                    add(path,
                        FileEventFlag::itemCreated | (isDir ? FileEventFlag::itemIsDir : FileEventFlag::itemIsFile));
                if (isDir && !(skip_ && skip_(name))) folders.push_back(std::move(path));
            });
        }
        return true;
    }

    void read() {
        stream_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (ec || self->closed) return;
                                    self->parse(n);
                                    self->read();
                                });
    }

    void close() {
        closed = true;
        asio::post(strand_, [self = shared_from_this()] {
            self->timer_.reset();
            boost::system::error_code ignored;
            self->stream_.close(ignored);
        });
    }

    std::atomic<bool> closed = false;

private:
    void parse(std::size_t n) {
        std::size_t at = 0;
        while (at + sizeof(inotify_event) <= n) {
            inotify_event event;
            std::memcpy(&event, buffer_.data() + at, sizeof event);
            std::string_view name(buffer_.data() + at + sizeof event, event.len);
            name = name.substr(0, name.find('\0'));
            at += sizeof event + event.len;
            if (event.mask & IN_IGNORED) {
                folders_.erase(event.wd);
                continue;
            }
            auto folder = folders_.find(event.wd);
            if (folder == folders_.end() || name.empty()) continue;
            auto path = folder->second + "/" + std::string(name);
            add(path, flagsOf(event.mask));
            if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !(skip_ && skip_(name)))
                addTree(path, true);
        }
    }

    void add(const std::string& path, std::uint32_t flags) {
        auto [it, fresh] = index_.try_emplace(path, batch_.size());
        if (fresh)
            batch_.push_back({path, flags});
        else
            batch_[it->second].flags |= flags;
        if (!timer_) {
            std::weak_ptr<Watch> weak = shared_from_this();
            timer_ = clock_.schedule(strand_, latency_, [weak] {
                if (auto self = weak.lock()) self->flush();
            });
        }
    }

    void flush() {
        timer_.reset();
        auto batch = std::move(batch_);
        batch_.clear();
        index_.clear();
        if (!closed && !batch.empty()) onBatch_(std::move(batch));
    }

    Clock& clock_;
    asio::any_io_executor strand_;
    asio::posix::stream_descriptor stream_;
    Clock::Duration latency_;
    FileEventSource::BatchHandler onBatch_;
    FileEventSource::SkipFolder skip_;
    std::unordered_map<int, std::string> folders_;
    std::vector<FileEvent> batch_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unique_ptr<ScheduledTimer> timer_;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
};

class InotifyStream final : public FileEventStream {
public:
    explicit InotifyStream(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~InotifyStream() override { watch_->close(); }

private:
    std::shared_ptr<Watch> watch_;
};

}  // namespace

InotifyFileEventSource::InotifyFileEventSource(Clock& clock) : clock_(clock) {}

std::unique_ptr<FileEventStream> InotifyFileEventSource::watch(const std::string& folder, Clock::Duration latency,
                                                               asio::any_io_executor executor, BatchHandler onBatch,
                                                               SkipFolder skip) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    auto root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    auto strand = asio::make_strand(executor);
    auto watch = std::make_shared<Watch>(clock_, strand, fd, latency, std::move(onBatch), std::move(skip));
    // The tree is set up before reading starts; nothing else touches it yet.
    if (!watch->addTree(root, false)) {
        watch->close();
        return nullptr;
    }
    asio::post(strand, [watch] { watch->read(); });
    return std::make_unique<InotifyStream>(std::move(watch));
}

}  // namespace bexil
