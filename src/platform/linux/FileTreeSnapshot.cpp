/*
 * Remembers the entries of a folder tree between scans and rereads only the folders that may have
 * changed. A scan first turns the waiting inotify reports into `changed` flags, then walks down
 * from the root, rereads flagged or unwatched folders and hands files to the visitor from the
 * remembered lists. folders_ leads from a path to its entries and watch, watches_ from a watch
 * back to the path, and both must change together. Without inotify the same walk simply reads
 * every folder each time. Nothing here locks, so scans of one snapshot must not overlap.
 */
#include "platform/FileTreeSnapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "platform/linux/DirectoryEntry.hpp"

namespace bexil {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the watch fail on anything but a real folder, matching the
// O_DIRECTORY and O_NOFOLLOW with which read opens it. IN_EXCL_UNLINK ends reports about files
// that are unlinked but still open somewhere.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyFileTreeSnapshot final : public FileTreeSnapshot {
public:
    InotifyFileTreeSnapshot(std::string root, FileTreeFilter filter)
        : root_(std::move(root)), filter_(std::move(filter)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    ~InotifyFileTreeSnapshot() override {
        if (inotify_ >= 0) ::close(inotify_);
    }

    void scan(const std::function<void(const FileTreeEntry&)>& visit) override {
        // Must come before the walk: a change reported during the walk stays queued and flags its
        // folder for the next scan.
        takeReports();
        std::string path = root_;
        path.reserve(root_.size() + 256);
        scanFolder(path, visit);
    }

private:
    // One entry as of the folder's last read. Size and time are filled in for regular files only;
    // a link's target may lie outside every watched folder, so scanFolder asks for it on each
    // scan.
    struct Item {
        std::string name;
        bool folder = false;
        bool link = false;
        std::int64_t size = 0;
        Timestamp modified;
    };
    // Starts out changed and unwatched, so the first visit reads it. While `watch` is -1 the
    // folder is read on every scan, as no report would tell of a change.
    struct Folder {
        int watch = -1;
        bool changed = true;
        std::vector<Item> items;
    };

    // Marks the folders the system reported a change in since the last look.
    void takeReports() {
        if (inotify_ < 0) return;
        // The kernel packs events of varying length into the buffer, which needs the alignment of
        // the struct the cast below reads through.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            auto length = ::read(inotify_, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue returns -1 and ends the loop.
            if (length <= 0) return;
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // Moves on before the event is handled, so each `continue` below reaches the next
                // one. `len` is the size of the name that follows the fixed part, padding
                // included.
                at += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // After an overflow events are lost and nothing tells which folders they
                    // concerned, so all are read again.
                    for (auto& [path, folder] : folders_) folder.changed = true;
                    continue;
                }
                auto watched = watches_.find(event->wd);
                // Events still queued for a watch that was already dropped end here, among them
                // the IN_IGNORED that each inotify_rm_watch causes.
                if (watched == watches_.end()) continue;
                auto folder = folders_.find(watched->second);
                if (folder != folders_.end()) folder->second.changed = true;
                // A folder moved away keeps its watch under its old path:
                // drop it, the new place is read as a new folder.
                if (event->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) {
                    // IN_IGNORED means the kernel has already removed the watch, so only the other
                    // two cases need the call.
                    if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, event->wd);
                    if (folder != folders_.end()) folder->second.watch = -1;
                    watches_.erase(watched);
                }
            }
        }
    }

    // On failure, for example at the system's limit of watches, the folder keeps -1 and scanFolder
    // falls back to reading it each time.
    void watch(const std::string& path, Folder& folder) {
        if (inotify_ < 0 || folder.watch >= 0) return;
        int wd = ::inotify_add_watch(inotify_, path.c_str(), kFolderEvents);
        if (wd < 0) return;
        // The same folder met under a second path keeps one report.
        if (auto other = watches_.find(wd); other != watches_.end() && other->second != path) return;
        folder.watch = wd;
        watches_[wd] = path;
        // What was read before the watch may be out of date already.
        folder.changed = true;
    }

    // Reads the folder's entries and the attributes of the files taken.
    void read(const std::string& path, Folder& folder) {
        // Cleared before the open, so a folder that can no longer be opened counts as empty
        // instead of keeping old entries.
        folder.items.clear();
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        forEachEntry(fd, [&](DIR* dir, const dirent& entry) {
            std::string_view name(entry.d_name);
            struct stat st {};
            bool haveStat = false;
            auto known = entryType(dir, entry, st, haveStat);
            if (!known) return;
            unsigned char type = *known;
            if (type == DT_DIR) {
                if (filter_.entersFolder) {
                    // The filter gets the path below the root: with root "/a" and path "/a/b",
                    // substr(3) leaves "b", and entry "c" is asked about as "b/c". Directly below
                    // the root it is just "c".
                    std::string relative = path.size() > root_.size() ? path.substr(root_.size() + 1) + "/" : "";
                    relative += name;
                    if (!filter_.entersFolder(relative)) return;
                }
                Item sub;
                sub.name = name;
                sub.folder = true;
                folder.items.push_back(std::move(sub));
                return;
            }
            if (type != DT_REG && type != DT_LNK) return;
            // Unlike entersFolder, takesFile gets the bare name.
            if (filter_.takesFile && !filter_.takesFile(name)) return;
            Item item;
            item.name = name;
            item.link = type == DT_LNK;
            // entryType may have filled `st` already; only otherwise is the file asked for here.
            // The type is then tested again, as the entry may have been replaced since it was
            // listed.
            if (!item.link && !haveStat &&
                (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)))
                return;
            if (!item.link) {
                item.size = static_cast<std::int64_t>(st.st_size);
                item.modified = modificationTime(st);
            }
            folder.items.push_back(std::move(item));
        });
    }

    // Forgets the folder and everything below it.
    void forget(const std::string& path) {
        auto found = folders_.find(path);
        if (found == folders_.end()) return;
        // Taken out before the erase, because the names of the subfolders are still needed once
        // the map entry is gone.
        auto items = std::move(found->second.items);
        if (found->second.watch >= 0) {
            ::inotify_rm_watch(inotify_, found->second.watch);
            watches_.erase(found->second.watch);
        }
        folders_.erase(found);
        for (auto& item : items)
            if (item.folder) forget(path + "/" + item.name);
    }

    // `path` holds the folder's path; it is restored on return.
    void scanFolder(std::string& path, const std::function<void(const FileTreeEntry&)>& visit) {
        Folder* folder = &folders_[path];
        // Watched before it is read, so nothing written in between is missed.
        watch(path, *folder);
        // An unchanged, watched folder skips the read, but its subfolders are still visited below,
        // since a watch reports nothing from deeper levels.
        if (folder->changed || folder->watch < 0) {
            folder->changed = false;
            // The old list shows which subfolders have vanished; without forgetting them, their
            // entries and watches would pile up in the maps.
            std::vector<Item> before = std::move(folder->items);
            read(path, *folder);
            for (auto& old : before) {
                if (!old.folder) continue;
                bool kept = false;
                for (auto& item : folder->items) kept = kept || (item.folder && item.name == old.name);
                if (!kept) forget(path + "/" + old.name);
            }
        }
        const std::size_t length = path.size();
        // The map's elements stay in place when folders met below are
        // added; only this folder's own read changes its items.
        for (std::size_t i = 0; i < folder->items.size(); ++i) {
            const Item& item = folder->items[i];
            // Cuts off the previous entry's name, which also lets the `continue` for an unusable
            // link leave the path as it is.
            path.resize(length);
            path += '/';
            path += item.name;
            if (item.folder) {
                scanFolder(path, visit);
                continue;
            }
            FileTreeEntry entry{path, item.size, item.modified};
            if (item.link) {
                struct stat st {};
                // stat follows the link, so a link to a folder or to nothing is not visited.
                if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                entry.size = static_cast<std::int64_t>(st.st_size);
                entry.modified = modificationTime(st);
            }
            visit(entry);
        }
        path.resize(length);
    }

    const std::string root_;
    const FileTreeFilter filter_;
    // Negative when inotify could not be started; watches_ then stays empty.
    const int inotify_;
    std::unordered_map<std::string, Folder> folders_;
    // The reverse of Folder::watch: a number set there has its path here, and dropping one means
    // dropping the other.
    std::unordered_map<int, std::string> watches_;
};

}  // namespace

std::unique_ptr<FileTreeSnapshot> makeFileTreeSnapshot(std::string root, FileTreeFilter filter) {
    return std::make_unique<InotifyFileTreeSnapshot>(std::move(root), std::move(filter));
}

}  // namespace bexil
