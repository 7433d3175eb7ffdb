#include "platform/FileTreeWalker.hpp"

#include <fts.h>
#include <sys/stat.h>

namespace bexil {

namespace {

Timestamp modificationTime(const struct stat& st) {
    using namespace std::chrono;
    return Timestamp(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void walkFileTree(const std::string& root, const std::function<void(const FileTreeEntry&)>& visit) {
    char* roots[] = {const_cast<char*>(root.c_str()), nullptr};
    FTS* tree = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!tree) return;
    while (FTSENT* entry = ::fts_read(tree)) {
        struct stat linked {};
        const struct stat* st = nullptr;
        if (entry->fts_info == FTS_F) {
            st = entry->fts_statp;
        } else if (entry->fts_info == FTS_SL) {
            if (::stat(entry->fts_path, &linked) != 0 || !S_ISREG(linked.st_mode)) continue;
            st = &linked;
        } else {
            continue;
        }
        visit({std::string_view(entry->fts_path, entry->fts_pathlen), static_cast<std::int64_t>(st->st_size),
               modificationTime(*st)});
    }
    ::fts_close(tree);
}

}  // namespace bexil
